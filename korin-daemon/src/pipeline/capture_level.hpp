// The capture summary line printed at the end of a recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "korin/audio/capture.hpp"

namespace korin::daemon {

struct CaptureLevel {
  float peak = 0.0f;
  float rms = 0.0f;
  double peak_db = -120.0;
  double rms_db = -120.0;
};

// Peak and rms (squares summed in double precision), and their levels; -120 dB for silence.
CaptureLevel measure_capture_level(std::span<const float> samples);

// The summary line, and the silence warning when the peak is below 0.01.
std::string capture_level_text(std::span<const float> samples, audio::CaptureStopReason reason);

// Prints capture_level_text on standard output.
void report_capture_level(std::span<const float> samples, audio::CaptureStopReason reason);

// Peak and rms of a window, as the level meter reports them.
struct WindowLevel {
  float peak = 0.0f;
  float rms = 0.0f;
};
WindowLevel window_level(std::span<const float> samples);

}  // namespace korin::daemon

namespace korin::daemon {

// `secs` × 16000 rounded half away from zero: 0 when negative, the largest value when too large.
std::uint64_t expected_sample_count(double secs);

// A recording of at least 2 whole seconds that delivered under a quarter of its samples.
bool is_incomplete_capture(std::chrono::nanoseconds elapsed, std::size_t samples);

// No samples, or a peak below 0.01.
bool is_silent_capture(std::span<const float> samples);

// "capture incomplete: received {} of about {} expected samples; no text was injected".
std::string capture_incomplete_text(std::size_t samples, std::uint64_t expected);

}  // namespace korin::daemon
