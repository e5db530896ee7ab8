// The sample buffer of one capture, shared by the capture thread and every reader.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korin/audio/devices.hpp"

namespace korin::audio {

// A stream that stopped delivering while it should have run: the capture stores nothing after it.
struct StreamLoss {
  DeviceError error;
  std::chrono::nanoseconds captured{0};  // the audio stored before it
};

// Interleaved f32 samples at the device's native rate and channel count. Every access holds
// `mutex`. While a capture runs the list only grows and never reallocates (its capacity is
// reserved once for the whole recording), so positions stay valid; once the capture stops
// the list is empty.
struct SampleStore {
  std::mutex mutex;
  std::vector<float> samples;
  // The recording has ended for its readers before its capture stopped: nothing more is stored.
  bool closed = false;
  // Set once the stream is noticed lost, and kept after the stop.
  std::optional<StreamLoss> lost;
};

using SharedSamples = std::shared_ptr<SampleStore>;

inline SharedSamples make_shared_samples() { return std::make_shared<SampleStore>(); }

}  // namespace korin::audio
