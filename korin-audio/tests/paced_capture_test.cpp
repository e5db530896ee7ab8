// Real-time capture through a sound server: run by tests/blackbox/test_audio_paced.py, which
// starts a private PulseAudio server, points HOME and XDG_RUNTIME_DIR at it and names the speech
// file to play. Without that environment the test is skipped.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "korin/audio/capture.hpp"
#include "korin/audio/speech_gate.hpp"

extern char** environ;

namespace korin::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t buffered(const SharedSamples& b) {
  std::lock_guard guard(b->mutex);
  return b->samples.size();
}

TEST(PacedCapture, SpeechPlayedIntoTheServerIsCapturedInRealTime) {
  const char* wav = std::getenv("KORIN_TEST_PULSE_SPEECH");
  const char* wav_secs = std::getenv("KORIN_TEST_PULSE_SPEECH_SECONDS");
  if (wav == nullptr || wav_secs == nullptr) GTEST_SKIP() << "needs the PulseAudio fixture of test_audio_paced.py";
  const double played = std::atof(wav_secs);
  ASSERT_GT(played, 0.5);

  const auto began = Clock::now();
  auto handle = start_capture({.device = "pulse", .max_duration = 120s, .window = std::nullopt});
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
  auto gate = new_speech_gate(*handle);
  ASSERT_TRUE(gate.has_value());
  auto vad = Vad::create();
  ASSERT_TRUE(vad.has_value());

  // Nothing plays yet: the sink's monitor delivers silence.
  const std::size_t quarter_second = handle->sample_rate * handle->channels / 4;
  while (buffered(handle->buffer) < quarter_second && seconds_since(began) < 30) std::this_thread::sleep_for(20ms);
  ASSERT_GE(buffered(handle->buffer), quarter_second) << "no audio from the server";
  EXPECT_FALSE(speech_in_tail(*gate, *vad, 150));

  pid_t player = 0;
  const char* argv[] = {"paplay", "-d", "vsink", wav, nullptr};
  ASSERT_EQ(posix_spawnp(&player, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int speech_ticks = 0, status = 0;
  const auto playing = Clock::now();
  while (waitpid(player, &status, WNOHANG) == 0) {
    if (seconds_since(playing) > played + 60) {
      kill(player, SIGKILL);
      waitpid(player, &status, 0);
      FAIL() << "paplay did not finish";
    }
    std::this_thread::sleep_for(150ms);
    speech_ticks += speech_in_tail(*gate, *vad, 150) ? 1 : 0;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "paplay failed";
  EXPECT_GE(speech_ticks, 1) << "no 150 ms window of the played speech was judged speech";

  const auto stopping = Clock::now();
  auto audio = stop_capture(*handle);
  const double stop_secs = seconds_since(stopping);
  const double wall = seconds_since(began);
  ASSERT_TRUE(audio.has_value()) << audio.error().text();
  EXPECT_EQ(audio->reason, CaptureStopReason::Released);
  EXPECT_LT(stop_secs, 10.0) << "stop must not wait for the stream";

  // Paced: about as much audio as real time allowed, and at least the speech that was played.
  const double captured = static_cast<double>(audio->samples.size()) / 16000.0;
  EXPECT_GE(captured, 0.7 * played) << "wall " << wall << " s";
  EXPECT_LE(captured, wall + 0.5) << "more audio than time passed: the device is not paced";

  float peak = 0.0f;
  for (float x : audio->samples) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.05f) << "the capture is silent";

  // After the stop the gate sees an empty buffer.
  EXPECT_FALSE(speech_in_tail(*gate, *vad, 150));
  EXPECT_EQ(window_16k(*gate, 0, 100).total, 0u);
}

}  // namespace
}  // namespace korin::audio
