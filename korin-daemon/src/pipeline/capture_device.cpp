/*
 * Puts the audio capture functions behind the CaptureDevice interface by plain forwarding.
 * SystemCapture holds no state of its own: what a recording needs between start and stop or close
 * travels in the caller's handle.
 */
#include "pipeline/capture_device.hpp"

namespace korin::daemon {

namespace {

class SystemCapture final : public CaptureDevice {
 public:
  PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) override {
    return audio::start_capture(std::move(config));
  }
  PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle& handle) override {
    return audio::stop_capture(handle);
  }
  PipelineResult<void> close(audio::CaptureHandle& handle) override { return audio::close_capture_device(handle); }
};

}  // namespace

std::shared_ptr<CaptureDevice> system_capture_device() { return std::make_shared<SystemCapture>(); }

}  // namespace korin::daemon
