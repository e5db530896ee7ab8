/*
 * Runs the spool writer on a sample buffer it shares with the test and reads the finished record
 * back with the store's key. Most tests follow one path: fill the buffer under its mutex, start
 * the writer, join it, then compare frames and samples. Joining consumes the handle and yields the
 * record, so whatever a test wants stored has to be pushed before the join. One test calls the
 * writer's main function on its own thread instead, to control the stop channel directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "recovery/spool_writer.hpp"
#include "test_pipeline_support.hpp"
#include "test_recovery_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;

audio::SharedSamples buffer_with(std::size_t reserve) {
  auto buffer = audio::make_shared_samples();
  buffer->samples.reserve(reserve);
  return buffer;
}

// Holds the buffer's mutex for the whole insert, because a running writer may be reading the same
// vector from another thread.
void push(const audio::SharedSamples& buffer, const std::vector<float>& samples) {
  std::lock_guard g(buffer->mutex);
  buffer->samples.insert(buffer->samples.end(), samples.begin(), samples.end());
}

// A failed listing counts as no records, so a polling caller simply tries again.
std::vector<SpoolEntry> records_in(const std::filesystem::path& dir) {
  auto listed = list_spools(dir);
  return listed ? *listed : std::vector<SpoolEntry>{};
}

TEST(SpoolWriter, AShortRecordingIsWrittenInOneFinalFrame) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(1)};
  auto buffer = buffer_with(64);
  push(buffer, {0.1f, 0.2f, 0.3f, 0.4f});
  auto handle = start_spool_writer(store, buffer, 44'100, 2);
  ASSERT_TRUE(handle);
  auto entry = join_spool_writer(std::move(*handle)).record;
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sample_rate, 44'100u);
  EXPECT_EQ(entry->channels, 2u);
  EXPECT_EQ(test::frame_spans(test::read_bytes(entry->path)).size(), 1u);
  auto samples = read_spool_samples(*store.key, *entry);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(SpoolWriter, EachFrameHoldsWhatArrivedBetweenTwoWakeUps) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(2)};
  auto buffer = buffer_with(64);
  auto handle = start_spool_writer(store, buffer, 16'000, 1);
  ASSERT_TRUE(handle);
  push(buffer, {1, 2, 3});
  // Wait for the timed append of the first chunk before the second one arrives.
  std::vector<SpoolEntry> listed;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;;) {
    listed = records_in(tmp.path());
    // A record without a frame gives zero spans and keeps the loop polling. Pushing the second
    // chunk that early could put all five samples into one frame.
    if (!listed.empty() && test::frame_spans(test::read_bytes(listed[0].path)).size() == 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no timed append";
    std::this_thread::sleep_for(5ms);
  }
  push(buffer, {4, 5});
  auto entry = join_spool_writer(std::move(*handle)).record;
  ASSERT_TRUE(entry);
  const auto spans = test::frame_spans(test::read_bytes(entry->path));
  ASSERT_EQ(spans.size(), 2u);
  // Each sample takes 4 bytes, so three samples make 36 + 12 + 16 = 64 bytes and the two pushed
  // later make 60.
  EXPECT_EQ(spans[0].length, 36u + 3 * 4 + 16);
  EXPECT_EQ(spans[1].length, 36u + 2 * 4 + 16);
  auto samples = read_spool_samples(*store.key, *entry);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST(SpoolWriter, NoSamplesGiveAHeaderOnlyRecord) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(3)};
  auto handle = start_spool_writer(store, buffer_with(0), 16'000, 1);
  ASSERT_TRUE(handle);
  auto entry = join_spool_writer(std::move(*handle)).record;
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::filesystem::file_size(entry->path), SPOOL_HEADER_LEN);
  auto samples = read_spool_samples(*store.key, *entry);
  ASSERT_TRUE(samples);
  EXPECT_TRUE(samples->empty());
}

TEST(SpoolWriter, ADroppedStopSenderEndsTheRecordLikeAStop) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(4)};
  auto buffer = buffer_with(8);
  push(buffer, {0.5f, 0.25f});
  auto [tx, rx] = channel<SpoolStop>();
  // Starts out as a failure, so the assertion after the join passes only if the thread stored a
  // success.
  RecoveryResult<SpoolEntry> result = recovery_failure(RecoveryError::authentication_failed());
  std::thread t([&, rx = std::move(rx)]() mutable {
    result = recovery_spool_writer_main({std::move(rx), store, buffer, 16'000, 1});
  });
  // Drops the sender without sending a stop. This has to precede the join, since the closed
  // channel is what ends the writer.
  tx = {};
  t.join();
  ASSERT_TRUE(result) << result.error().text();
  auto samples = read_spool_samples(*store.key, *result);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.5f, 0.25f}));
}

TEST(SpoolWriter, AFailedCreateIsReportedAtTheJoinAndYieldsNoRecord) {
  test::TempDir tmp;
  // A regular file used as a parent directory makes every create below it fail with ENOTDIR, which
  // is error 20 on Linux.
  test::write_bytes(tmp.path() / "file", {1});
  test::CapturedOutput cap;
  auto handle = start_spool_writer({tmp.path() / "file" / "recovery", test::fixed_key(5)}, buffer_with(0), 16'000, 1);
  // The start still succeeds here; the failure only shows in what the join returns and in the line
  // on stderr.
  ASSERT_TRUE(handle);
  const auto end = join_spool_writer(std::move(*handle));
  EXPECT_FALSE(end.record);
  EXPECT_FALSE(end.unfinished);  // it never had a file
  cap.stop();
  EXPECT_EQ(cap.err_lines(),
            std::vector<std::string>{
                "⚠  encrypted recovery writer failed: recovery I/O error: Not a directory (os error 20)"});
}

}  // namespace
}  // namespace korin::daemon
