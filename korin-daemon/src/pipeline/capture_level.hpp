// What the user is told of a recording's capture: the summary line at its end, and a capture that
// came out incomplete or lost its stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// The capture of a dictation or a record, limited to `max_duration`: the moment its stream is
// lost, the user is told on standard error that nothing more is being recorded.
audio::CaptureConfig recording_capture_config(std::optional<std::string> device, std::chrono::nanoseconds max_duration);

// At the end of a recording whose stream was lost: how much of it was captured, on standard
// error. Nothing for a stream that delivered to the end.
void report_lost_capture(const audio::CaptureHandle& capture);

}  // namespace korin::daemon
