#include "korin/audio/capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "alsa_home.hpp"
#include "korin/audio/convert.hpp"
#include "korin/audio/devices.hpp"
#include "korin/audio/speech_gate.hpp"

namespace korin::audio {
namespace {

using namespace std::chrono_literals;
using testing::AlsaHome;

std::vector<float> ramp(std::size_t n, float scale = 1e-5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 50000) * scale - 0.25f;
  return v;
}

// Waits until the capture has filled its whole reservation (file devices are not paced).
void wait_full(const CaptureHandle& h) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard g(h.buffer->mutex);
      if (h.buffer->samples.size() == h.buffer->samples.capacity()) return;
    }
    std::this_thread::sleep_for(2ms);
  }
  FAIL() << "capture never filled its buffer";
}

TEST(SampleLimit, TruncatesAndSaturates) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::chrono::nanoseconds d;
    std::uint64_t want;
  } cases[] = {
      {48000, 2, 300s, 28'800'000},
      {44100, 1, 1500ms, 66150},
      {44100, 2, 10ms + 1ns, 882},  // 441.000044 frames truncate to 441
      {48000, 2, 0s, 0},
      {48000, 2, -5s, 0},
      {48000, 2, std::chrono::nanoseconds::max(), 48000ull * 9'223'372'036ull * 2 + 81698},
  };
  for (const auto& c : cases) {
    std::uint64_t got = sample_limit(c.rate, c.channels, c.d);
    if (c.d == std::chrono::nanoseconds::max()) {
      EXPECT_GT(got, 880'000'000'000'000ull);  // huge but no wrap-around
    } else {
      EXPECT_EQ(got, c.want) << c.rate << " " << c.channels << " " << c.d.count();
    }
  }
  EXPECT_EQ(duration_from_secs(UINT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(duration_from_secs(7), 7s);
}

TEST(AppendRule, ConvertsFormatsAndKeepsOnlyWhatFits) {
  SampleStore store;
  store.samples.reserve(7);
  append_i16(store, std::vector<std::int16_t>{-32768, 32767, 0});
  append_u16(store, std::vector<std::uint16_t>{0, 32768, 65535});
  append_f32(store, std::vector<float>{2.5f, 9.0f, 9.0f});  // only the first still fits
  append_f32(store, std::vector<float>{7.0f});              // full: dropped whole
  std::vector<float> want = {-32768.0f / 32767.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.999969482421875f, 2.5f};
  EXPECT_EQ(store.samples, want);
  EXPECT_EQ(store.samples.capacity(), 7u);
}

TEST(Reserve, ImpossibleReservationIsAnErrorNotACrash) {
  std::vector<float> list;
  auto reserved = reserve_samples(list, sample_limit(48000, 2, duration_from_secs(1'000'000'000)), "the recording");
  ASSERT_FALSE(reserved.has_value());
  EXPECT_NE(reserved.error().text().find("cannot reserve the recording"), std::string::npos) << reserved.error().text();
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_TRUE(reserve_samples(list, 1000, "x").has_value());
  EXPECT_EQ(list.capacity(), 1000u);
}

TEST(StopReason, PrintedNames) {
  EXPECT_EQ(debug_name(CaptureStopReason::Released), "Released");
  EXPECT_EQ(debug_name(CaptureStopReason::Cap), "Cap");
  EXPECT_EQ(debug_name(CaptureStopReason::Cancelled), "Cancelled");
}

class CaptureTest : public ::testing::Test {
 protected:
  AlsaHome home;
};

// The auto-pick order and exact-name matching; each device's content is one distinct value.
TEST_F(CaptureTest, DeviceChoice) {
  struct Case {
    std::vector<std::string> present;
    std::optional<std::string> requested;
    std::string chosen;  // empty: device_not_found
  } cases[] = {
      {{"pipewire", "pulse", "default"}, std::nullopt, "pipewire"},
      {{"pulse", "default"}, std::nullopt, "pulse"},
      {{"default", "mic"}, std::nullopt, "default"},
      {{"pipewire", "pulse", "mic"}, "mic", "mic"},
      {{"pipewire", "Mic"}, "mic", ""},
      {{"pipewire"}, "PipeWire", ""},
      {{"pipewire"}, " pipewire", ""},
  };
  for (const auto& c : cases) {
    AlsaHome h;
    std::vector<std::pair<std::string, float>> values;
    float v = 0.125f;
    for (const auto& name : c.present) {
      h.file_device(name, AlsaHome::bytes(std::vector<float>(4800, v)));
      values.emplace_back(name, v);
      v += 0.125f;
    }
    h.apply();
    auto handle = start_capture({c.requested, 50ms, {}});
    if (c.chosen.empty()) {
      ASSERT_FALSE(handle.has_value());
      EXPECT_EQ(handle.error().stage, "device_not_found");
      EXPECT_EQ(handle.error().message,
                "input device '" + *c.requested + "' not found — run `korin-daemon devices` to list available names");
      continue;
    }
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    wait_full(*handle);
    auto audio = stop_capture(*handle);
    ASSERT_TRUE(audio.has_value());
    ASSERT_FALSE(audio->samples.empty());
    float want = 0;
    for (auto& [n, val] : values)
      if (n == c.chosen) want = val;
    EXPECT_EQ(audio->samples.front(), want) << "expected device " << c.chosen;
  }
}

TEST_F(CaptureTest, NoDeviceAtAllFailsAtDefaultConfig) {
  home.raw_conf("pcm.!default { type asym playback.pcm \"null\" }");
  home.apply();
  auto handle = start_capture({std::nullopt, 1s, {}});
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().kind, PipelineErrorKind::Audio);
  EXPECT_EQ(handle.error().stage, "default_input_config");
}

TEST_F(CaptureTest, LimitKeepsExactlyTheFirstSamplesAndStopsWithCap) {
  auto content = ramp(48000 * 2);  // one second of stereo at 48 kHz
  home.file_device("mic", AlsaHome::bytes(content));
  home.apply();
  auto handle = start_capture({"mic", 250ms + 10ns, {}});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_EQ(handle->sample_rate, 48000u);
  EXPECT_EQ(handle->channels, 2u);
  wait_full(*handle);
  std::vector<float> first(content.begin(), content.begin() + 12000 * 2);
  {
    std::lock_guard g(handle->buffer->mutex);
    EXPECT_EQ(handle->buffer->samples, first);
  }
  auto reader = new_speech_gate(*handle);
  ASSERT_TRUE(reader.has_value());
  std::this_thread::sleep_until(handle->started_at + 260ms);
  auto audio = stop_capture(*handle);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->reason, CaptureStopReason::Cap);
  EXPECT_EQ(audio->samples, to_mono_16k(first, 48000, 2));

  // Every reader that still shares the buffer now sees it empty.
  EXPECT_EQ(raw_since(handle->buffer, 0).total, 0u);
  EXPECT_EQ(samples_since_16k(*reader, 0).total, 0u);
  EXPECT_EQ(window_16k(*reader, 0, UINT64_MAX).total, 0u);
  auto vad = Vad::create();
  ASSERT_TRUE(vad.has_value());
  EXPECT_FALSE(speech_in_tail(*reader, *vad, 150));

  auto again = stop_capture(*handle);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().stage, "capture_stop");
  EXPECT_EQ(again.error().message, "capture already stopped");
}

TEST_F(CaptureTest, EarlyStopIsReleasedAndZeroLimitIsCap) {
  home.file_device("mic", AlsaHome::bytes(ramp(9600)));
  home.apply();
  auto early = start_capture({"mic", 60s, {}});
  ASSERT_TRUE(early.has_value());
  auto audio = stop_capture(*early);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->reason, CaptureStopReason::Released);

  auto zero = start_capture({"mic", 0s, {}});
  ASSERT_TRUE(zero.has_value());
  auto none = stop_capture(*zero);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->samples.empty());
  EXPECT_EQ(none->reason, CaptureStopReason::Cap);
}

TEST_F(CaptureTest, ReleaseWithoutStopReturnsAtOnce) {
  home.file_device("mic", AlsaHome::bytes(ramp(9600)));
  home.apply();
  auto handle = start_capture({"mic", 60s, {}});
  ASSERT_TRUE(handle.has_value());
  auto buffer = handle->buffer;
  { auto gone = std::move(*handle); }
  // The capture thread takes the samples out when it stops, even though nobody receives them.
  auto capacity = [&] {
    std::lock_guard g(buffer->mutex);
    return buffer->samples.capacity();
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (raw_since(buffer, 0).total != 0 || capacity() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(2ms);
  }
}

// A `file` device whose input is a FIFO: opening it waits for a writer and reading it waits for
// data, the way the sound server's plugin waits on a server that died or stopped answering.
class StuckDevice {
 public:
  explicit StuckDevice(AlsaHome& home) : path_(home.dir() / "stuck.fifo") {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    home.raw_conf("pcm.stuck { type file slave.pcm \"null\" file \"/dev/null\" infile \"" + path_.string() +
                  "\" format \"raw\" hint { show on description \"stuck\" } }");
    home.apply();
  }
  ~StuckDevice() { let_go(); }
  StuckDevice(const StuckDevice&) = delete;
  StuckDevice& operator=(const StuckDevice&) = delete;

  // A writer that never writes: opens go through, reads wait.
  void hold_open() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  // The writer goes away: a waiting read ends.
  void let_go() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Threads of this process named korin-audio-capture (the kernel keeps 15 bytes of a name).
int capture_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "korin-audio-cap";
  }
  return n;
}

// Waits until the capture thread sits in a read(2): a stop sent before that is answered at once.
void wait_capture_thread_reading() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "korin-audio-cap") continue;
      std::ifstream syscall(task.path() / "syscall");
      long number = -1;
      if (syscall >> number && number == SYS_read) return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture thread never waited in a read";
    std::this_thread::sleep_for(5ms);
  }
}

void expect_capture_threads_end() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (capture_threads() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "an abandoned capture thread never ended";
    std::this_thread::sleep_for(5ms);
  }
}

// Runs `call` on a thread of its own; gives its result, or none when it has not returned
// within 30 s, in which case `unstick` is run so it can return and be joined.
template <typename F>
auto within_30s(F call, const std::function<void()>& unstick) -> std::optional<decltype(call())> {
  std::packaged_task<decltype(call())()> task(std::move(call));
  auto result = task.get_future();
  std::thread caller(std::move(task));
  const bool returned = result.wait_for(30s) == std::future_status::ready;
  if (!returned) unstick();
  caller.join();
  if (!returned) return std::nullopt;
  return result.get();
}

TEST_F(CaptureTest, AStopTheCaptureThreadNeverAnswersFailsWithinTheBound) {
  expect_capture_threads_end();
  StuckDevice stuck(home);
  stuck.hold_open();
  auto handle = start_capture({"stuck", 60s, {}});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  wait_capture_thread_reading();
  auto stopped = within_30s([&] { return stop_capture(*handle); }, [&] { stuck.let_go(); });
  ASSERT_TRUE(stopped.has_value()) << "stop_capture waited on a capture thread that never answered";
  ASSERT_FALSE(stopped->has_value());
  EXPECT_EQ(stopped->error().stage, "capture_stop");
  EXPECT_EQ(stopped->error().message, "capture thread did not answer the stop within 5 s");

  // Once its read returns, the abandoned thread ends on its own.
  stuck.let_go();
  expect_capture_threads_end();
}

TEST_F(CaptureTest, AStartThatNeverGetsReadyFailsWithinTheBound) {
  expect_capture_threads_end();
  StuckDevice stuck(home);  // no writer yet: opening the device waits
  auto started = within_30s([] { return start_capture({"stuck", 60s, {}}); }, [&] { stuck.hold_open(); });
  ASSERT_TRUE(started.has_value()) << "start_capture waited on a capture thread that never got ready";
  ASSERT_FALSE(started->has_value());
  EXPECT_EQ(started->error().stage, "capture_thread_handshake");
  EXPECT_EQ(started->error().message, "capture thread did not report ready within 5 s");

  // Once the device opens, the abandoned thread ends without running a stream for nobody.
  stuck.hold_open();
  expect_capture_threads_end();
}

// Descriptors of this process open on `path`: a `file` device keeps its input file open for as
// long as the device is open.
int open_count(const std::filesystem::path& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(fd.path(), ec) == path;
  }
  return n;
}

// A streaming release closes the microphone while the phrase detector still cuts from the buffer.
TEST_F(CaptureTest, ClosingTheDeviceLeavesTheRecordingToItsReaders) {
  auto content = ramp(48000 * 2);
  home.file_device("mic", AlsaHome::bytes(content));
  home.apply();
  const auto infile = home.dir() / "in-0.raw";
  auto handle = start_capture({"mic", 250ms, {}});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  wait_full(*handle);
  auto reader = new_speech_gate(*handle);
  ASSERT_TRUE(reader.has_value());
  ASSERT_EQ(open_count(infile), 1);

  ASSERT_TRUE(close_capture_device(*handle).has_value());
  EXPECT_EQ(open_count(infile), 0) << "the device is closed once the close has returned";
  const std::vector<float> first(content.begin(), content.begin() + 12000 * 2);
  EXPECT_EQ(samples_since_16k(*reader, 0).samples, to_mono_16k(first, 48000, 2));

  auto again = stop_capture(*handle);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "capture already stopped");
  EXPECT_EQ(take_recording(*handle), first);
  EXPECT_EQ(raw_since(handle->buffer, 0).total, 0u);
  expect_capture_threads_end();
}

TEST_F(CaptureTest, HopelessLimitIsAnAudioError) {
  home.file_device("mic", AlsaHome::bytes(ramp(960)));
  home.apply();
  auto handle = start_capture({"mic", duration_from_secs(1'000'000'000), {}});
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().kind, PipelineErrorKind::Audio);
  EXPECT_EQ(handle.error().stage, "reserve_buffer");
}

// A device that only offers integer formats is captured as I16 and converted by the I16 rule.
TEST_F(CaptureTest, IntegerOnlyDeviceUsesI16) {
  home.file_device("floatsrc", AlsaHome::bytes(std::vector<float>(4800 * 2, 0.5f)));
  home.raw_conf(
      "pcm.intmic { type lfloat slave { pcm \"floatsrc\" format FLOAT_LE } hint { show on description \"int\" } }");
  home.apply();
  auto cfg = default_input_config("intmic");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->format, SampleFormat::I16);
  auto handle = start_capture({"intmic", 50ms, {}});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  wait_full(*handle);
  auto raw = raw_since(handle->buffer, 0);
  ASSERT_FALSE(raw.samples.empty());
  EXPECT_EQ(raw.samples.front(), 16384.0f / 32767.0f);
}

}  // namespace
}  // namespace korin::audio
