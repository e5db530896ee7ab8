/*
 * Checks the wording and thresholds used to judge a finished capture, and the thread that prints
 * levels while one is running. The CaptureLevel tests call plain functions with known samples and
 * compare exact results. The two threaded meter tests run level_emitter_main over a shared sample
 * buffer behind a speech gate and read its printed lines through CapturedOutput. They end the
 * thread over the stop channel, join it, and stop the capture before reading the collected lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korin/audio/speech_gate.hpp"
#include "pipeline/capture_level.hpp"
#include "pipeline/level_meter.hpp"
#include "test_pipeline_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;

const std::string kSilence =
    "⚠  signal is effectively silence (peak < -40 dBFS). Mic may be muted, wrong device, or input gain too low.\n";

// Silence and an empty capture both print -120.0 dBFS as a floor, since the logarithm of zero has
// no finite value. In the last case rms is sqrt((0.005² + 0.001²) / 2) = 0.0036, which prints as
// 0.004 but gives -48.9 dBFS because the level comes from the unrounded number.
TEST(CaptureLevel, ReportLinesForKnownSignals) {
  struct Case {
    std::vector<float> samples;
    audio::CaptureStopReason reason;
    std::string text;
  } cases[] = {
      {{}, audio::CaptureStopReason::Released,
       "  captured 0 samples (Released) — peak 0.000 (-120.0 dBFS), rms 0.000 (-120.0 dBFS)\n" + kSilence},
      {std::vector<float>(16'000, 0.0f), audio::CaptureStopReason::Cap,
       "  captured 16000 samples (Cap) — peak 0.000 (-120.0 dBFS), rms 0.000 (-120.0 dBFS)\n" + kSilence},
      {{0.5f, -0.5f, 0.5f, -0.5f}, audio::CaptureStopReason::Released,
       "  captured 4 samples (Released) — peak 0.500 (-6.0 dBFS), rms 0.500 (-6.0 dBFS)\n"},
      {{0.005f, -0.001f}, audio::CaptureStopReason::Cancelled,
       "  captured 2 samples (Cancelled) — peak 0.005 (-46.0 dBFS), rms 0.004 (-48.9 dBFS)\n" + kSilence},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_level_text(c.samples, c.reason), c.text);
}

TEST(CaptureLevel, ExpectedSamplesRoundHalfAwayAndSaturate) {
  EXPECT_EQ(expected_sample_count(10.0), 160'000u);
  EXPECT_EQ(expected_sample_count(1.0 / 32000.0), 1u);  // half a sample rounds up
  EXPECT_EQ(expected_sample_count(-1.0), 0u);
  EXPECT_EQ(expected_sample_count(std::nan("")), 0u);
  EXPECT_EQ(expected_sample_count(1e20), UINT64_MAX);
  EXPECT_EQ(capture_incomplete_text(30'000, 160'000),
            "capture incomplete: received 30000 of about 160000 expected samples; no text was injected");
}

// Ten seconds at 16 kHz is 160000 samples and the limit is a quarter of that, so exactly 40000
// passes. 2.5 s gives 40000 / 4 = 10000, and 9999 falls short.
TEST(CaptureLevel, IncompleteAndSilentChecks) {
  EXPECT_FALSE(is_incomplete_capture(1500ms, 0));           // under 2 whole seconds: never
  EXPECT_TRUE(is_incomplete_capture(10s, 30'000));          // below 40000
  EXPECT_FALSE(is_incomplete_capture(10s, 40'000));
  EXPECT_TRUE(is_incomplete_capture(2s + 500ms, 9'999));    // the fraction counts: 10000
  EXPECT_TRUE(is_silent_capture({}));
  // Silence is judged on magnitude below 0.01, which is -40 dBFS: 0.0099 counts as quiet and -0.01
  // already does not.
  const std::vector<float> quiet(100, 0.0099f), loud{0.0f, -0.01f};
  EXPECT_TRUE(is_silent_capture(quiet));
  EXPECT_FALSE(is_silent_capture(loud));
}

// The limits fit whole 150 ms windows, rounded down: 5000 / 150 gives 33 and 10000 / 150 gives 66.
// Zero seconds still yields 1, and a huge value saturates instead of wrapping.
TEST(LevelMeter, SilenceLimitTable) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {{1, 6}, {5, 33}, {0, 1}, {10, 66}};
  for (auto [secs, limit] : cases) EXPECT_EQ(silence_window_limit(secs), limit) << secs;
  EXPECT_EQ(silence_window_limit(UINT64_MAX), UINT32_MAX);
}

TEST(LevelMeter, ZeroMaximumAutoStopsOnceAndKeepsReporting) {
  auto buffer = audio::make_shared_samples();
  buffer->samples.reserve(16'000);
  buffer->samples.assign(8'000, 0.0f);
  buffer->samples.insert(buffer->samples.end(), 2'400, 0.25f);  // the newest 150 ms
  auto gate = audio::speech_gate_over(buffer, 16'000, 1, 1s);
  ASSERT_TRUE(gate.has_value());
  auto [cmd_tx, cmd_rx] = channel<WorkerCommand>();
  auto [stop_tx, stop_rx] = channel<StopMessage>();
  test::CapturedOutput cap;
  std::thread meter([&, rx = std::move(stop_rx)]() mutable {
    level_emitter_main(LevelMeter{std::move(rx), cmd_tx, 0s, std::move(*gate), 0, HotkeyKind::Enhanced});
  });
  auto cmd = cmd_rx.recv_for(10s);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(*cmd, (WorkerCommand{WorkerCommandKind::AutoStop, HotkeyKind::Enhanced}));
  // Two more ticks after the stop was sent, then the stop message ends the thread.
  ASSERT_TRUE(cap.wait_out("[evt] max-duration-autostop"));
  while (test::count_lines(cap.out_lines(), "[lvl]") < 3) std::this_thread::sleep_for(20ms);
  stop_tx.send(StopMessage{});
  meter.join();
  cap.stop();
  const auto lines = cap.out_lines();
  // Peak and rms agree because just the newest 2400 samples are measured; over the whole 10400 the
  // rms would be about 0.12.
  EXPECT_EQ(lines.front(), "[lvl] peak=0.2500 rms=0.2500");
  EXPECT_EQ(test::count_lines(lines, "[evt] max-duration-autostop"), 1);
  EXPECT_EQ(test::count_lines(lines, "\"value\":\"worker-accepted\""), 1);
  EXPECT_FALSE(cmd_rx.try_recv().has_value());
}

TEST(LevelMeter, EmptyBufferReportsZeros) {
  auto gate = audio::speech_gate_over(audio::make_shared_samples(), 48'000, 2, 1s);
  ASSERT_TRUE(gate.has_value());
  auto [cmd_tx, cmd_rx] = channel<WorkerCommand>();
  auto [stop_tx, stop_rx] = channel<StopMessage>();
  test::CapturedOutput cap;
  std::thread meter([&, rx = std::move(stop_rx)]() mutable {
    level_emitter_main(LevelMeter{std::move(rx), cmd_tx, 3600s, std::move(*gate), 0, HotkeyKind::Quick});
  });
  ASSERT_TRUE(cap.wait_out("[lvl]"));
  stop_tx = {};  // a closed stop channel ends the thread too
  meter.join();
  cap.stop();
  EXPECT_EQ(cap.out_lines().front(), "[lvl] peak=0.0000 rms=0.0000");
}

}  // namespace
}  // namespace korin::daemon
