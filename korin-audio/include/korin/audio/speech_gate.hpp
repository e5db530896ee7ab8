// Per-thread speech tests and 16 kHz reads of a running capture.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korin/audio/capture.hpp"
#include "korin/audio/shared_samples.hpp"
#include "korin/core/error.hpp"

struct WebRtcVadInst;

namespace korin::audio {

// The WebRTC voice-activity detector at 16 kHz, mode 3, on 20 ms frames. Owned by one thread;
// it keeps state from frame to frame.
class Vad {
 public:
  static constexpr std::size_t kFrame = 320;

  static Result<Vad> create();
  Vad(Vad&& other) noexcept : inst_(std::exchange(other.inst_, nullptr)) {}
  Vad& operator=(Vad&& other) noexcept;
  Vad(const Vad&) = delete;
  Vad& operator=(const Vad&) = delete;
  ~Vad();

  // 1 voiced, 0 unvoiced, -1 error.
  int process(std::span<const std::int16_t, kFrame> frame);

 private:
  explicit Vad(WebRtcVadInst* inst) : inst_(inst) {}
  WebRtcVadInst* inst_ = nullptr;
};

struct EnergyGate {
  std::optional<float> noise_floor;
  float snr_margin = 2.0f;

  // The energy half of the speech test, for a window with a finite RMS. Voiced windows are
  // speech while no floor is known, then only when they clear the floor by the margin;
  // unvoiced windows move the floor 5 % towards their level.
  bool judge(bool voiced, float rms);
};

// The margin from KORIN_VAD_SNR_MARGIN's text: trimmed, finite and positive, else 2.0.
float parse_snr_margin(std::optional<std::string_view> text);
EnergyGate energy_gate_from_env();

// A 16 kHz sample for the detector: clamped, scaled by 32767, truncated; NaN gives 0.
std::int16_t to_vad_sample(float x);

struct GateScratch {
  std::vector<float> native;
  std::vector<float> mono;
  std::vector<float> pcm16k;
  std::vector<std::int16_t> pcm_i16;
  EnergyGate energy;
};

struct LockedScratch {
  std::mutex mutex;  // taken before the buffer's lock, held for the whole operation
  GateScratch data;
};

struct SpeechGate {
  SharedSamples buffer;
  std::shared_ptr<LockedScratch> scratch;  // never shared between gates
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Work storage is sized once for the whole recording so the tests allocate nothing later;
// a reservation that fails is an Audio error.
PipelineResult<SpeechGate> new_speech_gate(const CaptureHandle& handle);
PipelineResult<SpeechGate> fork_speech_gate(const SpeechGate& gate);

// A gate over an existing buffer, as new_speech_gate builds it from a handle.
PipelineResult<SpeechGate> speech_gate_over(SharedSamples buffer, std::uint32_t sample_rate, std::uint16_t channels,
                                            std::chrono::nanoseconds max_duration);

// Whether the newest `ms` milliseconds hold speech.
bool speech_in_tail(const SpeechGate& gate, Vad& vad, std::uint32_t ms);

struct Samples16k {
  std::vector<float> samples;
  std::uint64_t total = 0;  // 16 kHz length of the whole buffer
};

// The 16 kHz samples from `offset` on; converts the whole buffer.
Samples16k samples_since_16k(const SpeechGate& gate, std::uint64_t offset);
// At most `max` 16 kHz samples from `start`, converted from the native frames they need only.
Samples16k window_16k(const SpeechGate& gate, std::uint64_t start, std::uint64_t max);

}  // namespace korin::audio
