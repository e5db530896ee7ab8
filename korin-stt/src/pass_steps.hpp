// The lock-free steps around a transcription pass: pre-checks, the decode buffer, the input
// statistics and the failure diagnostic.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/pipeline_error.hpp"
#include "korin/core/transcript.hpp"
#include "korin/stt/pass.hpp"

namespace korin::stt {

inline constexpr std::size_t kMinPassSamples = 1600;     // a tenth of a second
inline constexpr std::size_t kMinDecodeSamples = 32000;  // whisper.cpp wants two seconds at least
inline constexpr float kSilencePeak = 0.0001f;

Transcript empty_transcript(std::size_t samples, const std::optional<std::string>& language);

// A set flag, short audio or a peak below kSilencePeak end the pass here: an error or the
// empty transcript. None: the pass goes on.
std::optional<PipelineResult<Transcript>> precheck_pass(std::span<const float> samples, const CancelFlag& cancel,
                                                        const std::optional<std::string>& language);

// The samples whisper.cpp gets: the caller's own when they are clean and long enough, else
// a copy with non-finite samples zeroed, the rest clamped to [-1, 1], padded to two seconds.
struct DecodeBuffer {
  std::vector<float> copy;
  std::span<const float> samples;
};
DecodeBuffer prepare_decode_buffer(std::span<const float> samples);

struct PassStats {
  std::uint64_t non_finite = 0;
  std::uint64_t out_of_range = 0;  // finite samples with |x| > 1
  float peak = 0.0f;               // over the finite samples
  float rms = 0.0f;
};
PassStats pass_statistics(std::span<const float> samples);

// What one pass hands to whisper.cpp besides the audio.
struct PassSettings {
  TranscribeMode mode = TranscribeMode::Final;
  std::uint32_t n_threads = 1;
  const std::optional<std::string>& language;  // none: detected on a multilingual model
  bool multilingual = false;
  const std::optional<std::string>& primer;  // the vocabulary's initial prompt
  const CancelFlag& cancel;
};
// The pass's whisper.cpp parameters. Its language and prompt point into `settings`' texts,
// which must outlive the pass.
whisper_full_params pass_params(const PassSettings& settings);

// The text of a non-zero whisper_full_with_state return.
std::string inference_failure_text(int code);

struct PassDiagnostic {
  std::uint64_t pass_id = 0;
  std::uint64_t generation = 0;
  TranscribeMode mode = TranscribeMode::Final;
  std::string_view backend;
  std::uint64_t samples = 0;
  std::uint64_t decode_samples = 0;
  std::uint64_t elapsed_ms = 0;
  PassStats stats;
  std::uint32_t n_threads = 0;
  std::string error;
};
// The DEBUG "transcribe failed" event, then the WARN "whisper inference failed" diagnostic.
void log_inference_failure(const PassDiagnostic& d);

}  // namespace korin::stt
