// The Whisper speech-to-text engine: loading a model, decoding passes and state resets.
//
// One engine holds one whisper.cpp context and two decoding states (final, preview) behind
// one lock: every pass and every reset takes it, so passes run one at a time. The native
// live preview only tries the lock and skips its turn when the engine is busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korin/core/pipeline_error.hpp"
#include "korin/core/transcript.hpp"
#include "korin/stt/pass.hpp"

namespace korin::stt {

struct SttConfig {
  std::filesystem::path model_path;
  std::vector<std::string> vocabulary;  // the user's terms, in the order given
  std::optional<std::string> language;  // none: no language was given
  std::uint32_t n_threads = 4;          // handed to every pass
};

// <cache dir>/korin/models/ggml-base.en.bin, or ./korin/models/ggml-base.en.bin without
// a cache directory.
std::filesystem::path default_model_path();
// The same rule with the cache directory given; exposed for tests.
std::filesystem::path default_model_path_in(const std::optional<std::filesystem::path>& cache_dir);
// default_model_path(), no vocabulary, no language, min(CPUs, 8) threads (4 when unknown).
SttConfig default_stt_config();

// What the dictation pipeline needs of an engine: the passes and resets, and a fresh
// engine built from the same settings. The Whisper engine implements it; tests of the
// pipeline script it.
class Transcriber {
 public:
  virtual ~Transcriber() = default;

  virtual const SttConfig& config() const = 0;
  // Waits for the engine lock; resets nothing.
  virtual PipelineResult<Transcript> transcribe(std::span<const float> samples, const CancelFlag& cancel,
                                                TranscribeMode mode) = 0;
  // Waits for the lock and replaces the decoding state used by `mode` with a new one.
  virtual PipelineResult<void> reset_state_locked(TranscribeMode mode) = 0;
  // A preview pass and a preview-state reset under one hold of the lock, which is only
  // tried: none (and no error) when the engine is busy.
  virtual PipelineResult<std::optional<Transcript>> transcribe_native_preview(std::span<const float> samples,
                                                                              const CancelFlag& cancel) = 0;
  // A new engine from a copy of this one's configuration, sharing nothing with it.
  virtual PipelineResult<std::shared_ptr<Transcriber>> load_fresh() const = 0;
};

struct WhisperStates;

class SttEngine final : public Transcriber {
 public:
  SttEngine(SttConfig config, std::optional<std::string> primer, std::unique_ptr<WhisperStates> states);
  ~SttEngine() override;
  SttEngine(const SttEngine&) = delete;
  SttEngine& operator=(const SttEngine&) = delete;

  const SttConfig& config() const override { return config_; }
  const std::optional<std::string>& primer() const { return primer_; }
  std::uint64_t generation() const { return generation_; }
  // Passes that reached whisper.cpp on this engine, failed ones included.
  std::uint64_t pass_counter() const { return pass_counter_.load(); }
  // Identity of the decoding state a mode uses now (null before its first use); changes when
  // the slot is reset.
  const void* state_identity(TranscribeMode mode) const;

  PipelineResult<Transcript> transcribe(std::span<const float> samples, const CancelFlag& cancel,
                                        TranscribeMode mode) override;
  PipelineResult<void> reset_state_locked(TranscribeMode mode) override;
  PipelineResult<std::optional<Transcript>> transcribe_native_preview(std::span<const float> samples,
                                                                      const CancelFlag& cancel) override;
  PipelineResult<std::shared_ptr<Transcriber>> load_fresh() const override;

 private:
  struct PassInput;
  PipelineResult<Transcript> run_transcribe_pass(const PassInput& input, const CancelFlag& cancel, TranscribeMode mode);

  const SttConfig config_;
  const std::optional<std::string> primer_;
  mutable std::mutex lock_;  // guards states_
  std::unique_ptr<WhisperStates> states_;
  const std::uint64_t generation_ = 1;
  std::atomic<std::uint64_t> pass_counter_{0};
};

// Checks the model file, creates the context and the final state, builds the primer and logs
// "whisper engine loaded". Blocks for the whole load. The preview state comes with the first
// preview or phrase pass.
PipelineResult<std::shared_ptr<SttEngine>> load_whisper_engine(SttConfig config);
// load_whisper_engine on a copy of `config`.
PipelineResult<std::shared_ptr<SttEngine>> load_stt_engine(const SttConfig& config);

inline PipelineResult<Transcript> transcribe(Transcriber& engine, std::span<const float> samples,
                                             const CancelFlag& cancel, TranscribeMode mode) {
  return engine.transcribe(samples, cancel, mode);
}
inline PipelineResult<void> reset_state_locked(Transcriber& engine, TranscribeMode mode) {
  return engine.reset_state_locked(mode);
}
inline PipelineResult<std::optional<Transcript>> transcribe_native_preview(Transcriber& engine,
                                                                           std::span<const float> samples,
                                                                           const CancelFlag& cancel) {
  return engine.transcribe_native_preview(samples, cancel);
}

// A phrase pass; on any error but a cancellation, one preview-state reset and one retry.
PipelineResult<Transcript> transcribe_phrase(Transcriber& engine, std::span<const float> samples,
                                             const CancelFlag& cancel);
// A preview pass, then a preview-state reset whatever the outcome.
PipelineResult<Transcript> transcribe_partial(Transcriber& engine, std::span<const float> samples,
                                              const CancelFlag& cancel);

}  // namespace korin::stt
