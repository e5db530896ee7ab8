// One recording is one capture: a thread `korin-audio-capture` owns the ALSA device and fills
// the recording's SharedSamples until it is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korin/audio/shared_samples.hpp"
#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"

namespace korin::audio {

// The sample rates a capture takes from a device, so whatever records what it captured can
// rely on them.
inline constexpr std::uint32_t MIN_CAPTURE_RATE = 8'000;
inline constexpr std::uint32_t MAX_CAPTURE_RATE = 384'000;

// How long a caller waits for the capture thread to answer a start or a stop. A sound server
// that dies or stops answering can hold that thread inside the audio library for good; the
// caller then gives up on it, and the detached thread ends whenever the library lets it go.
// Long enough that a healthy device on a busy machine never reaches it.
inline constexpr std::chrono::seconds CAPTURE_ANSWER_BOUND{5};

enum class CaptureStopReason : std::uint8_t { Released = 0, Cap = 1, Cancelled = 2 };

// "Released", "Cap", "Cancelled".
std::string_view debug_name(CaptureStopReason reason);

// A running stream that delivers nothing for this long, or for ten of its periods when that
// is longer, counts as lost: a sound server that dies leaves its ALSA device quiet without an
// error. Long enough that a busy machine never reaches it.
inline constexpr std::chrono::seconds STREAM_STALL_FLOOR{1};

struct CaptureConfig {
  std::optional<std::string> device;  // exact device name; none: automatic choice
  std::chrono::nanoseconds max_duration{0};
  // Carried for callers that bound their reads; the capture itself does not use it.
  std::optional<std::chrono::nanoseconds> window;
  // Called once, on the capture thread, as soon as the stream is noticed lost (the loss is
  // logged either way); a user may still be talking.
  std::function<void(const StreamLoss&)> on_stream_lost{};
};

// A whole-second limit as a duration, saturating instead of overflowing.
std::chrono::nanoseconds duration_from_secs(std::uint64_t secs);

struct CapturedAudio {
  std::vector<float> samples;  // 16 kHz mono
  CaptureStopReason reason = CaptureStopReason::Released;
  // The recording as the buffer held it (native rate, interleaved): the stop empties the
  // shared buffer, so whoever still needs the native samples gets them here.
  std::vector<float> raw{};
};

namespace detail {
struct CommandSlot;
}

// A running capture. Releasing it without stop_capture asks the thread to stop and discards
// the samples; it never waits.
struct CaptureHandle {
  std::shared_ptr<detail::CommandSlot> commands;  // null once stopped or released
  CaptureConfig config;
  std::chrono::steady_clock::time_point started_at;
  SharedSamples buffer;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();
};

// Waits until the capture thread has opened the device and started the stream, or failed, or
// CAPTURE_ANSWER_BOUND has passed (the thread is then told to stop once it gets that far).
PipelineResult<CaptureHandle> start_capture(CaptureConfig config);

// Stops the stream and returns the whole recording at 16 kHz mono with the stop reason. Fails
// when the capture thread does not answer within CAPTURE_ANSWER_BOUND; the recording is then
// still in the shared buffer (take_recording).
PipelineResult<CapturedAudio> stop_capture(CaptureHandle& handle);

// Stops the stream and closes the device as stop_capture does, but leaves the recording in the
// shared buffer for the readers that still work on it (take_recording hands it over). Fails as
// stop_capture does; the handle is stopped either way.
PipelineResult<void> close_capture_device(CaptureHandle& handle);

// Ends the recording now for everyone who shares its buffer: the stream runs on until the
// stop, but what it delivers from here on is dropped.
void stop_taking_audio(CaptureHandle& handle);

// After a failed stop, or after close_capture_device: what the capture stored, taken out of
// the shared buffer, which is left empty and without storage. A capture thread that never
// answered keeps its share of the buffer but no audio, and whatever it still delivers is dropped.
std::vector<float> take_recording(CaptureHandle& handle);

// Sends the stop command if the handle still runs; does not wait.
void drop_capture_handle(CaptureHandle& handle);

// The loss of the handle's stream once it was noticed, also after the stop; none for a stream
// that delivered until it was stopped.
std::optional<StreamLoss> stream_loss(const CaptureHandle& handle);

// The number of samples a capture stores at most: trunc(rate × seconds) frames × channels,
// saturating.
std::uint64_t sample_limit(std::uint32_t sample_rate, std::uint16_t channels, std::chrono::nanoseconds max_duration);

// Reserves room for `limit` samples in an empty list. A reservation that cannot succeed
// becomes an error instead of an abort.
Status reserve_samples(std::vector<float>& list, std::uint64_t limit, std::string_view what);

// The append rules of the three accepted device formats: convert and store as much of the
// block as still fits under the reserved capacity; never allocates.
void append_f32(SampleStore& store, std::span<const float> block);
void append_i16(SampleStore& store, std::span<const std::int16_t> block);
void append_u16(SampleStore& store, std::span<const std::uint16_t> block);

}  // namespace korin::audio
