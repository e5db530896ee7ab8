/*
 * Readies a transcription pass and reports on it without keeping any state between calls. The
 * pre-check can settle a pass before the library is involved; otherwise the decode buffer supplies
 * the audio and the parameter builder the settings. Statistics are taken over whatever samples the
 * caller passes in and reach the log through the diagnostic record.
 */
#include "pass_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "korin/core/log.hpp"
#include "korin/core/sample_rate.hpp"

namespace korin::stt {

Transcript empty_transcript(std::size_t samples, const std::optional<std::string>& language) {
  return Transcript{"", language, TranscriptDuration::from_samples_16k(samples)};
}

namespace {

// Receives the raw flag pointer that pass_params stores as user data. Relaxed order is enough
// because the load only asks whether to stop and no other data is read on the strength of it.
bool abort_requested(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); }

}  // namespace

whisper_full_params pass_params(const PassSettings& s) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 1;
  // Capped before the cast, so a huge unsigned count cannot turn negative.
  params.n_threads = static_cast<int>(std::min<std::uint32_t>(s.n_threads, INT_MAX));
  // Keeps text decoded by an earlier pass on the same state from prompting this one.
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  // Preview and phrase passes give one segment without timestamp tokens; a final pass keeps the
  // library's defaults for both.
  if (s.mode != TranscribeMode::Final) {
    params.no_timestamps = true;
    params.single_segment = true;
  }
  if (s.language) {
    params.language = s.language->c_str();
  } else if (s.multilingual) {
    params.language = "auto";  // let a multilingual model detect the language
  }
  if (s.primer) params.initial_prompt = s.primer->c_str();
  if (s.cancel) {
    // Stops a cancelled pass at the next compute step instead of at its end.
    params.abort_callback = abort_requested;
    params.abort_callback_user_data = s.cancel.get();
  }
  return params;
}

std::optional<PipelineResult<Transcript>> precheck_pass(std::span<const float> samples, const CancelFlag& cancel,
                                                        const std::optional<std::string>& language) {
  // Tested before the length, so a cancelled pass over short audio gives an error and not an empty
  // transcript.
  if (cancel_requested(cancel)) {
    return PipelineResult<Transcript>(
        std::unexpected(PipelineError::stt(kCancelledStage, "transcribe cancelled before start")));
  }
  if (samples.size() < kMinPassSamples) return empty_transcript(samples.size(), language);
  float peak = 0.0f;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // false for NaN, so NaN never raises the peak
  }
  // A buffer of nothing but NaN has peak 0 and ends here as silence, while one infinity lifts the
  // peak and lets the pass go on.
  if (peak < kSilencePeak) return empty_transcript(samples.size(), language);
  return std::nullopt;
}

DecodeBuffer prepare_decode_buffer(std::span<const float> samples) {
  const bool clean = std::ranges::all_of(samples, [](float s) { return std::isfinite(s) && std::fabs(s) <= 1.0f; });
  // This view borrows the caller's memory, which must stay alive while the buffer is used.
  if (clean && samples.size() >= kMinDecodeSamples) return {{}, samples};
  DecodeBuffer out;
  // For 20000 samples the copy holds 32000, the last 12000 of them zero.
  out.copy.assign(std::max(samples.size(), kMinDecodeSamples), 0.0f);
  std::ranges::transform(samples, out.copy.begin(),
                         [](float s) { return std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f; });
  // Moving the result keeps the vector's heap block, so the view stays valid; a copied
  // DecodeBuffer would still view the original's block.
  out.samples = out.copy;
  return out;
}

// For {0.6, NaN, -0.8} this gives one non-finite sample, peak 0.8 and rms sqrt(1.0 / 2), about
// 0.707.
PassStats pass_statistics(std::span<const float> samples) {
  PassStats st;
  double sum_squares = 0.0;
  for (float s : samples) {
    if (!std::isfinite(s)) {
      ++st.non_finite;
      continue;
    }
    const float a = std::fabs(s);
    if (a > 1.0f) ++st.out_of_range;
    st.peak = std::max(st.peak, a);
    sum_squares += double(s) * double(s);
  }
  const std::uint64_t finite = samples.size() - st.non_finite;
  // Averages over the finite samples alone; with none, the test avoids dividing zero by zero.
  st.rms = finite == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_squares / double(finite)));
  return st;
}

std::string inference_failure_text(int code) {
  // whisper.cpp 1.9.1's return codes of whisper_full_with_state.
  switch (code) {
    case -2:
      return "failed to compute log mel spectrogram";
    case -3:
      return "failed to auto-detect language";
    case -6:
      return "failed to encode";
    case -7:
    case -8:
    case -9:
      return "failed to decode";
    default:
      return fmt::format("whisper_full failed with code {}", code);
  }
}

void log_inference_failure(const PassDiagnostic& d) {
  log::debug("stt", fmt::format("transcribe failed: {}", d.error));
  log::warn("stt.diagnostic", "whisper inference failed",
            {{"pass_id", d.pass_id},
             {"generation", d.generation},
             {"mode", mode_name(d.mode)},
             {"backend", d.backend},
             {"samples", d.samples},
             {"decode_samples", d.decode_samples},
             {"duration_ms", d.samples / kSttSamplesPerMs},
             {"elapsed_ms", d.elapsed_ms},
             {"non_finite", d.stats.non_finite},
             {"out_of_range", d.stats.out_of_range},
             {"peak", d.stats.peak},
             {"rms", d.stats.rms},
             {"n_threads", d.n_threads},
             {"error", d.error}});
}

}  // namespace korin::stt
