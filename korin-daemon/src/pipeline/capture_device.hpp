// How the dictation worker starts and stops a capture; tests replace the sound card.
#pragma once

#include <memory>

#include "korin/audio/capture.hpp"

namespace korin::daemon {

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) = 0;
  virtual PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle& handle) = 0;
  // Closes the device and leaves the recording in the handle's buffer (a streaming release).
  virtual PipelineResult<void> close(audio::CaptureHandle& handle) = 0;
};

// start_capture / stop_capture / close_capture_device on the sound card.
std::shared_ptr<CaptureDevice> system_capture_device();

}  // namespace korin::daemon
