#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <regex>

#include "korin/audio/convert.hpp"
#include "pipeline/dictation_worker.hpp"
#include "pipeline/recovery_records.hpp"
#include "recovery/abandoned_files.hpp"
#include "test_pipeline_support.hpp"
#include "test_recovery_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::find_line;
namespace fs = std::filesystem;

// A sound card whose buffer holds native 48 kHz stereo samples while recording and whose
// stop hands over `samples` as the 16 kHz mono recording.
class SpoolingCapture final : public CaptureDevice {
 public:
  std::vector<float> native = std::vector<float>(9'600, 0.2f);
  std::vector<float> samples = std::vector<float>(16'000, 0.3f);
  PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) override {
    audio::CaptureHandle h;
    h.config = std::move(config);
    h.buffer = audio::make_shared_samples();
    h.buffer->samples = native;
    h.sample_rate = 48'000;
    h.channels = 2;
    return h;
  }
  PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle&) override {
    return audio::CapturedAudio{samples, audio::CaptureStopReason::Released};
  }
  PipelineResult<void> close(audio::CaptureHandle&) override { return {}; }
};

// A sound card that behaves like the real one at the stop: the last period lands in the
// buffer, then the whole recording moves out of it and comes back with the stop's result. At a
// close the last period lands likewise and the recording stays where it is.
class EmptyingCapture final : public CaptureDevice {
 public:
  std::vector<float> native;       // in the buffer from the start
  std::vector<float> last_period;  // arrives just before the stop empties the buffer
  std::vector<float> samples = std::vector<float>(1'600, 0.3f);
  audio::SharedSamples buffer;
  PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) override {
    audio::CaptureHandle h;
    h.config = std::move(config);
    h.buffer = buffer = audio::make_shared_samples();
    h.buffer->samples = native;
    h.sample_rate = 48'000;
    h.channels = 2;
    return h;
  }
  PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle&) override {
    audio::CapturedAudio out{samples, audio::CaptureStopReason::Released, {}};
    deliver_last_period();
    std::lock_guard guard(buffer->mutex);
    out.raw.swap(buffer->samples);
    return out;
  }
  PipelineResult<void> close(audio::CaptureHandle&) override {
    deliver_last_period();
    return {};
  }

 private:
  void deliver_last_period() {
    std::lock_guard guard(buffer->mutex);
    buffer->samples.insert(buffer->samples.end(), last_period.begin(), last_period.end());
  }
};

// A finished 48 kHz stereo record, as a session's spool writer leaves one.
SpoolEntry stereo_record(const RecoveryStore& store, const std::vector<float>& samples) {
  auto w = create_spool(store, 48'000, 2);
  EXPECT_TRUE(append_spool_frame(*w, samples));
  return *finish_spool(std::move(*w));
}

struct RecoveryHarness {
  test::TempDir tmp;
  RecoveryStore store{tmp.path() / "recovery", test::fixed_key(9)};
  Runtime rt{2};
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  std::shared_ptr<SpoolingCapture> capture = std::make_shared<SpoolingCapture>();
  std::shared_ptr<CaptureDevice> device = capture;
  test::FakeInjector injector;
  WorkerCommandSender tx;
  RecoveryRetrySender retry_tx;
  std::thread thread;
  SharedIpcContext ctx;
  bool stream_phrases = false;

  explicit RecoveryHarness(std::vector<test::Pass> passes) {
    script->passes.assign(passes.begin(), passes.end());
    EXPECT_TRUE(prepare_recovery_directory(store.directory));
  }

  void start() {
    auto s = test::scripted_worker_setup(rt, script, device, tx, retry_tx, ctx);
    s.injector = injector.injector;
    s.recovery = store;
    s.settings.emit_transcripts = false;
    s.settings.activation_mode = ActivationMode::HoldToTalk;
    s.settings.stream_phrases = stream_phrases;
    thread = std::thread([s = std::move(s)]() mutable { dictation_worker_main(std::move(s)); });
  }
  void dictate() {
    tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
    tx.send({WorkerCommandKind::Release, HotkeyKind::Quick});
  }
  std::vector<SpoolEntry> records() const {
    auto listed = list_spools(store.directory);
    return listed ? *listed : std::vector<SpoolEntry>{};
  }
  // Waits until the writer's interval has put a frame into the session's record.
  bool wait_for_a_frame() const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto listed = records();
      if (listed.size() == 1 && fs::file_size(listed[0].path) > SPOOL_HEADER_LEN) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  SpoolEntry add_record(const RecoveryStore& with, const std::vector<float>& samples) {
    return stereo_record(with, samples);
  }
  ~RecoveryHarness() {
    tx = {};
    retry_tx = {};
    ctx.reset();
    if (thread.joinable()) thread.join();
  }
};

std::string id_of(const SpoolEntry& e) { return e.path.filename().string(); }

TEST(RecoveryWorker, ACompletedDictationClearsItsExactRecord) {
  RecoveryHarness h({test::text("hello there")});
  CapturedOutput cap;
  h.start();
  h.dictate();
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  const auto out = cap.out_lines();
  const int cleared = find_line(out, "[evt] recovery-cleared id=");
  ASSERT_GE(cleared, 0);
  EXPECT_TRUE(std::regex_match(out[static_cast<size_t>(cleared)],
                               std::regex(R"(\[evt\] recovery-cleared id=[0-9]+-[0-9a-f]{32}\.krec)")));
  EXPECT_LT(cleared, find_line(out, "[evt] pipeline-settled"));
  EXPECT_TRUE(h.records().empty());
  EXPECT_TRUE(fs::is_empty(h.store.directory));
  EXPECT_EQ(h.injector.texts().size(), 1u);
}

TEST(RecoveryWorker, AFailedRunKeepsOnlyTheExactRecordForARetry) {
  RecoveryHarness h({test::panic()});
  for (std::size_t i = 0; i < h.capture->samples.size(); ++i) h.capture->samples[i] = static_cast<float>(i % 7) / 10;
  CapturedOutput cap;
  h.start();
  h.dictate();
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);  // the incremental copy was replaced
  EXPECT_EQ(records[0].sample_rate, 16'000u);
  EXPECT_EQ(records[0].channels, 1u);
  auto samples = read_spool_samples(*h.store.key, records[0]);
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, h.capture->samples);
  const auto out = cap.out_lines();
  const int available = find_line(out, "[evt] recovery-available id=" + id_of(records[0]));
  ASSERT_GE(available, 0);
  EXPECT_LT(available, find_line(out, "[evt] pipeline-settled"));
}

TEST(RecoveryWorker, ASilentCaptureRemovesItsRecords) {
  RecoveryHarness h({});
  h.capture->samples.assign(16'000, 0.0f);
  CapturedOutput cap;
  h.start();
  h.dictate();
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  const auto out = cap.out_lines();
  const int silent = find_line(out, "(silent capture - nothing to inject)");
  const int cleared = find_line(out, "[evt] recovery-cleared id=");
  ASSERT_GE(silent, 0);
  EXPECT_GT(cleared, silent);
  EXPECT_LT(cleared, find_line(out, "[evt] pipeline-settled"));
  EXPECT_TRUE(fs::is_empty(h.store.directory));
}

TEST(RecoveryWorker, RetryOutcomes) {
  const std::vector<float> stereo(9'600, 0.25f);  // 0.1 s at 48 kHz stereo: 1600 samples at 16 kHz mono
  // A record with no audio: a header alone, as a kill right after a press leaves one, or a header
  // and a cut first frame, as a full disk leaves a copy being written.
  enum class Audio { Some, HeaderOnly, CutFirstFrame };
  struct Case {
    const char* name;
    std::vector<test::Pass> passes;
    bool foreign_key = false;
    Audio audio = Audio::Some;
    bool unknown_id = false;
    std::vector<std::string> out;  // in this order
    std::vector<std::string> err;
    bool kept = true;
  };
  const std::vector<Case> cases = {
      {"completed",
       {test::text("recovered words")},
       false,
       Audio::Some,
       false,
       {"[evt] recovery-retrying id={} samples=1600", "[evt] recovery-cleared id={}", "[evt] pipeline-settled"},
       {},
       false},
      {"run failed",
       {test::panic()},
       false,
       Audio::Some,
       false,
       {"[evt] recovery-retrying id={} samples=1600", "[evt] recovery-available id={}", "[evt] pipeline-settled"},
       {"⚠  recovery retry failed: transcribe task panicked"}},
      // Nothing to transcribe, now or at any later retry: done with, not kept for ever.
      {"header only",
       {},
       false,
       Audio::HeaderOnly,
       false,
       {"[evt] recovery-cleared id={}", "[evt] pipeline-settled"},
       {"⚠  recovery record held no audio; nothing to deliver"},
       false},
      {"first frame cut",
       {},
       false,
       Audio::CutFirstFrame,
       false,
       {"[evt] recovery-cleared id={}", "[evt] pipeline-settled"},
       {"⚠  recovery record held no audio; nothing to deliver"},
       false},
      {"other key",
       {},
       true,
       Audio::Some,
       false,
       {"[evt] recovery-available id={}", "[evt] pipeline-settled"},
       {"⚠  recovery authentication failed: recovery authentication failed"}},
      {"unknown id",
       {},
       false,
       Audio::Some,
       true,
       {"[evt] recovery-cleared id={}", "[evt] pipeline-settled"},
       {"⚠  recovery record is no longer available"}},
  };
  for (const auto& c : cases) {
    RecoveryHarness h(c.passes);
    const RecoveryStore writer{h.store.directory, c.foreign_key ? test::fixed_key(1) : h.store.key};
    const auto entry = h.add_record(writer, c.audio == Audio::HeaderOnly ? std::vector<float>{} : stereo);
    if (c.audio == Audio::CutFirstFrame) fs::resize_file(entry.path, fs::file_size(entry.path) - 3);
    const std::string id = c.unknown_id ? fs::path(id_of(entry)).stem().string() : id_of(entry);
    CapturedOutput cap;
    h.start();
    h.retry_tx.send(id);
    ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled")) << c.name;
    cap.stop();
    const auto out = cap.out_lines();
    int at = 0;
    for (const auto& line : c.out) {
      const std::string want = fmt::format(fmt::runtime(line), id);
      at = find_line(out, want, at);
      ASSERT_GE(at, 0) << c.name << ": " << want;
    }
    if (!c.out.front().starts_with("[evt] recovery-retrying")) {
      EXPECT_EQ(find_line(out, "[evt] recovery-retrying"), -1) << c.name;
    }
    std::vector<std::string> err;
    for (const auto& l : cap.err_lines()) {
      if (l.starts_with("⚠  ")) err.push_back(l);
    }
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(fs::exists(entry.path), c.kept) << c.name;
    EXPECT_TRUE(h.injector.texts().empty()) << c.name;  // a retry never types
    EXPECT_FALSE(h.ctx->run_fence.has_value()) << c.name;
  }
}

// A kill changes no file: what the directory holds at an instant is what a kill there leaves.
TEST(ExactRecord, AKillAsTheExactCopyTakesItsPlaceLeavesOneRecordOfTheRecording) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(7)};
  const std::vector<float> native(9'600, 0.2f);
  const std::vector<float> exact(1'600, 0.3f);
  const SpoolEntry incremental = stereo_record(store, native);
  std::vector<std::vector<float>> at_the_instant;  // the audio of each record a start-up would offer
  CapturedOutput cap;
  keep_exact_record(store, incremental, exact, [&] {
    const auto listed = list_spools(tmp.path());
    for (const auto& e : *listed) at_the_instant.push_back(*read_spool_samples(*store.key, e));
  });
  cap.stop();
  EXPECT_TRUE(cap.err_lines().empty());
  ASSERT_EQ(at_the_instant.size(), 1u) << "two records of one recording, both announced and retried";
  EXPECT_TRUE(at_the_instant[0] == native || at_the_instant[0] == exact);

  // The copy took the record's place under its name and time, and left nothing beside it.
  const auto after = *list_spools(tmp.path());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], (SpoolEntry{incremental.path, incremental.created_unix_ms, 16'000, 1}));
  EXPECT_EQ(read_spool_samples(*store.key, after[0]), exact);
  EXPECT_EQ(test::file_names(tmp.path()), std::vector<std::string>{id_of(incremental)});
}

// Another daemon sharing the directory may start up while this one writes its copy: its sweep of
// what dead writers left must not take a copy that is still to be renamed.
TEST(ExactRecord, AStartUpElsewhereWhileTheCopyIsWrittenTakesNothing) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(7)};
  const std::vector<float> exact(1'600, 0.3f);
  const SpoolEntry incremental = stereo_record(store, std::vector<float>(9'600, 0.2f));
  std::vector<std::string> at_the_instant;
  CapturedOutput cap;
  keep_exact_record(store, incremental, exact, [&] {
    remove_abandoned_files(tmp.path());
    at_the_instant = test::file_names(tmp.path());
  });
  cap.stop();
  EXPECT_TRUE(cap.err_lines().empty());
  EXPECT_EQ(at_the_instant, (std::vector<std::string>{id_of(incremental), id_of(incremental) + ".part"}));
  EXPECT_EQ(test::file_names(tmp.path()), std::vector<std::string>{id_of(incremental)});
  EXPECT_EQ(read_spool_samples(*store.key, (SpoolEntry{incremental.path, incremental.created_unix_ms, 16'000, 1})),
            exact);
}

TEST(ExactRecord, AFullDiskWhileTheCopyIsWrittenLeavesTheIncrementalRecordAlone) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(8)};
  const SpoolEntry incremental = stereo_record(store, std::vector<float>(9'600, 0.2f));
  const auto before = test::read_bytes(incremental.path);
  CapturedOutput cap;
  {
    // The copy's header fits; its frame does not.
    const test::FileSizeLimit full(100);
    keep_exact_record(store, incremental, std::vector<float>(1'600, 0.3f));
  }
  cap.stop();
  EXPECT_EQ(cap.err_lines(), std::vector<std::string>{"⚠  could not finalize exact encrypted recovery; keeping "
                                                      "incremental copy: recovery I/O error: File too large (os "
                                                      "error 27)"});
  // A cut copy would be announced with no samples beside the record that holds the audio.
  EXPECT_EQ(test::file_names(tmp.path()), std::vector<std::string>{id_of(incremental)});
  EXPECT_EQ(test::read_bytes(incremental.path), before);
}

// A writer that fails mid-recording yields no record to retry, but its file holds what it wrote;
// once the session's audio needs no retry, that file goes too.
TEST(RecoveryWorker, TheFileOfAFailedSpoolWriterGoesWithTheSessionsRecords) {
  struct Case {
    const char* name;
    std::vector<test::Pass> passes;
    bool silent;
    bool kept;
    bool streamed = false;
  };
  const std::vector<Case> cases = {
      {"text delivered", {test::text("hello there")}, false, false},
      {"silent capture", {}, true, false},
      {"run failed", {test::panic()}, false, true},
      {"streamed, every phrase delivered", {test::text("hello there")}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryHarness h(c.passes);
    h.stream_phrases = c.streamed;
    if (c.silent) h.capture->samples.assign(16'000, 0.0f);
    CapturedOutput cap;
    {
      // The header fits, the first timed frame does not: the disk fills mid-recording.
      const test::FileSizeLimit full(100);
      h.start();
      h.tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      for (;;) {
        const auto listed = h.records();
        if (listed.size() == 1 && fs::file_size(listed[0].path) == 100) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never reached the full disk";
        std::this_thread::sleep_for(5ms);
      }
      h.tx.send({WorkerCommandKind::Release, HotkeyKind::Quick});
      ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
    }
    cap.stop();
    EXPECT_NE(find_line(cap.err_lines(),
                        "⚠  encrypted recovery writer failed: recovery I/O error: File too large (os error 27)"),
              -1);
    EXPECT_EQ(fs::is_empty(h.store.directory), !c.kept);
    // It was never offered for a retry in this run.
    EXPECT_EQ(find_line(cap.out_lines(), "[evt] recovery-"), -1);
  }
}

// Standard output on a pipe that is already full: the first line anyone writes stalls until
// the test drains it.
class StalledStdout {
 public:
  StalledStdout() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int size = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    if (size <= 0 || ::write(p[1], std::string(static_cast<size_t>(size), '\n').data(), size) != size)
      throw std::runtime_error("fill pipe");
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    read_end_ = p[0];
  }
  StalledStdout(const StalledStdout&) = delete;
  StalledStdout& operator=(const StalledStdout&) = delete;
  ~StalledStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_end_);
  }
  // Reads until a line holding `needle` has arrived (or 60 s went by); gives all that came.
  std::string drain_until(std::string_view needle) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(read_end_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
};

// A front end may send `stop` the moment it reads "recovery-retrying": the retry's fence must be
// in its slot by then, or the stop fences nothing and the retry runs on.
TEST(RecoveryWorker, TheRetryIsFencedBeforeItsRetryingLineIsWritten) {
  RecoveryHarness h({test::text("recovered words")});
  const auto entry = h.add_record(h.store, std::vector<float>(9'600, 0.25f));
  log::set_filter("off");  // log lines share standard output
  StalledStdout out;
  h.start();
  h.retry_tx.send(id_of(entry));
  const auto fenced = [&] {
    std::lock_guard g(h.ctx->run_fence_mutex);
    return h.ctx->run_fence.has_value();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fenced() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool fenced_while_line_stalled = fenced();
  const std::string text = out.drain_until("[evt] pipeline-settled");
  EXPECT_TRUE(fenced_while_line_stalled) << "the retrying line was written before the fence was installed";
  EXPECT_NE(text.find("[evt] recovery-retrying id=" + id_of(entry)), std::string::npos) << text;
  EXPECT_NE(text.find("[evt] pipeline-settled"), std::string::npos) << text;
}

TEST(RecoveryWorker, ARetryWhileRecordingIsDeferred) {
  RecoveryHarness h({test::text("words")});
  const auto entry = h.add_record(h.store, {0.5f, 0.5f});
  CapturedOutput cap;
  h.start();
  h.tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
  h.retry_tx.send(id_of(entry));
  ASSERT_TRUE(cap.wait_err("⚠  recovery retry deferred while recording is active"));
  ASSERT_TRUE(cap.wait_out("[evt] recovery-available id=" + id_of(entry)));
  h.tx.send({WorkerCommandKind::Release, HotkeyKind::Quick});
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  EXPECT_TRUE(fs::exists(entry.path));
  EXPECT_EQ(find_line(cap.out_lines(), "recovery-retrying"), -1);
}

TEST(RecoveryWorker, TheIncrementalRecordHoldsEverySampleTheCaptureStored) {
  const std::vector<float> early(9'600, 0.2f);
  std::vector<float> last(4'800);
  for (std::size_t i = 0; i < last.size(); ++i) last[i] = static_cast<float>(i % 11) / 20;
  struct Case {
    const char* name;
    std::vector<float> native;
    std::size_t frames;
    bool streamed;
  };
  // Nothing arrives before the stop: the final append alone writes the audio, in one frame.
  const std::vector<Case> cases = {{"all at the stop", {}, 1, false},
                                   {"some before the stop", early, 2, false},
                                   {"streamed, all at the stop", {}, 1, true},
                                   {"streamed, some before the stop", early, 2, true}};
  for (const auto& c : cases) {
    RecoveryHarness h({});
    auto capture = std::make_shared<EmptyingCapture>();
    capture->native = c.native;
    capture->last_period = last;
    h.device = capture;
    h.stream_phrases = c.streamed;
    CapturedOutput cap;
    h.start();
    h.tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
    ASSERT_TRUE(cap.wait_out("● recording")) << c.name;
    // A second press is refused once the session, and with it a stream's fence, has started.
    h.tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
    ASSERT_TRUE(cap.wait_out(R"("already-running")")) << c.name;
    if (!c.native.empty()) {
      ASSERT_TRUE(h.wait_for_a_frame()) << c.name;
    }
    if (c.streamed) {
      // A fenced stream does not deliver cleanly: its incremental record stays for a retry.
      ASSERT_TRUE(fence_in_flight_run(*h.ctx)) << c.name;
    } else {
      // Over two seconds with this few samples is an incomplete capture, whose incremental
      // record is what stays for a retry.
      std::this_thread::sleep_for(2100ms);
    }
    h.tx.send({WorkerCommandKind::Release, HotkeyKind::Quick});
    ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled")) << c.name;
    cap.stop();
    const auto records = h.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].sample_rate, 48'000u) << c.name;
    auto stored = read_spool_samples(*h.store.key, records[0]);
    ASSERT_TRUE(stored) << c.name;
    std::vector<float> want = c.native;
    want.insert(want.end(), last.begin(), last.end());
    EXPECT_EQ(*stored, want) << c.name;
    EXPECT_EQ(test::frame_spans(test::read_bytes(records[0].path)).size(), c.frames) << c.name;
    EXPECT_NE(test::find_line(cap.out_lines(), "[evt] recovery-available id=" + id_of(records[0])), -1) << c.name;
  }
}

// A sound card whose capture thread never answers the stop, as when the sound server dies under
// it: the recording is still in the shared buffer that thread keeps a share of.
class AbandonedCapture final : public CaptureDevice {
 public:
  EmptyingCapture card;
  AbandonedCapture() { card.native.assign(9'600, 0.2f); }
  PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) override {
    auto h = card.start(std::move(config));
    h->buffer->samples.reserve(48'000 * 2 * 60);  // a capture reserves room for its whole limit
    return h;
  }
  PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle&) override { return std::unexpected(unanswered()); }
  PipelineResult<void> close(audio::CaptureHandle&) override { return std::unexpected(unanswered()); }

 private:
  static PipelineError unanswered() {
    return PipelineError::audio("capture_stop", "capture thread did not answer the stop within 5 s");
  }
};

TEST(RecoveryWorker, AnAbandonedCaptureKeepsItsRecordAndLeavesItsThreadNoAudio) {
  RecoveryHarness h({});
  auto capture = std::make_shared<AbandonedCapture>();
  h.device = capture;
  CapturedOutput cap;
  h.start();
  h.dictate();
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  auto stored = read_spool_samples(*h.store.key, records[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, capture->card.native);
  const auto lines = cap.out_lines();
  EXPECT_LT(find_line(lines, "[evt] recovery-available id=" + id_of(records[0])),
            find_line(lines, "[evt] pipeline-settled"));
  EXPECT_NE(find_line(cap.err_lines(),
                      "⚠  capture stop failed: audio error in `capture_stop`: capture thread did not "
                      "answer the stop within 5 s"),
            -1);
  // The stuck thread may never let go of its share: the recording's storage went with the record.
  std::lock_guard guard(capture->card.buffer->mutex);
  EXPECT_EQ(capture->card.buffer->samples.capacity(), 0u);
}

}  // namespace
}  // namespace korin::daemon
