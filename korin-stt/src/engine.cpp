/*
 * Loads a Whisper model and turns audio samples into text with it, one pass at a time. A pass is
 * checked and its decode buffer prepared before the engine lock is taken; under the lock,
 * run_transcribe_pass picks the state for the mode, decodes, and joins the segments into a
 * transcript. Decoding, and making or freeing the context and its states, happen on one pass
 * thread owned by WhisperStates, while callers wait for the result. Errors come back as values,
 * and a cancelled pass is told apart by its stage.
 */
#include "korin/stt/engine.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <whisper.h>

#include <chrono>
#include <climits>
#include <exception>

#include "engine.hpp"
#include "korin/core/dirs.hpp"
#include "korin/core/log.hpp"
#include "korin/core/model_catalogue.hpp"
#include "korin/core/model_file.hpp"
#include "korin/core/sample_rate.hpp"
#include "parallelism.hpp"
#include "pass_steps.hpp"
#include "pass_thread.hpp"
#include "preview_outcome.hpp"
#include "primer.hpp"
#include "state_slot.hpp"
#include "text_cleaning.hpp"

namespace korin::stt {

// Every recording is brought to our one rate before it reaches a pass: the rate the model reads.
static_assert(kSttSampleRate == WHISPER_SAMPLE_RATE);

namespace {

// The context is an opaque C type, so the shared pointer needs whisper_free in place of delete.
struct ContextFree {
  void operator()(whisper_context* c) const { whisper_free(c); }
};

// whisper.cpp's own chatter goes to our log at debug level, under its own target.
void route_library_logs() {
  // The library's log callback is global to the process, so it is installed once however many
  // engines are loaded.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level, const char* text, void*) {
          std::string_view line = text == nullptr ? "" : text;
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
          // Text that was only line breaks is empty by now and is dropped.
          if (!line.empty()) log::debug("whisper_cpp", line);
        },
        nullptr);
  });
}

}  // namespace

// What an engine's lock guards: the model context, the two state slots and the thread they are
// used on. Both slots draw on the one context, so the model is held once.
struct WhisperStates {
  // Declared first because members are destroyed in reverse order: the thread must outlive the
  // rest, and the destructor still runs work on it.
  PassThread runner;  // every whisper.cpp call of this engine; stops last
  std::shared_ptr<whisper_context> context;
  Slot final_slot;
  // Made at the first preview or phrase pass: a user who has neither never pays for it.
  Slot preview_slot;
  std::string_view backend = "accelerated";
  StateMaker make_state = new_whisper_state;

  // Preview and phrase passes share a slot, so a reset for either one replaces the state of both.
  Slot& slot(TranscribeMode mode) { return mode == TranscribeMode::Final ? final_slot : preview_slot; }

  WhisperStates() = default;
  WhisperStates(const WhisperStates&) = delete;
  WhisperStates& operator=(const WhisperStates&) = delete;
  // Empties the slots and then lets go of the context the states were made from, on the thread
  // that built them. A load that failed halfway ends here too, with whatever was made so far.
  ~WhisperStates() {
    runner.run([this] {
      final_slot = {};
      preview_slot = {};
      context.reset();
    });
  }
};

namespace {

// The caller must hold the engine lock, or the state could be replaced under a running pass.
PipelineResult<void> reset_whisper_state(WhisperStates& states, TranscribeMode mode) {
  // Made and freed where the passes run, so its buffers stay in that thread's arena.
  return states.runner.run([&] { return states.slot(mode).renew(states.context, states.make_state); });
}

}  // namespace

std::filesystem::path default_model_path_in(const std::optional<std::filesystem::path>& cache_dir) {
  return models_dir_in(cache_dir) / model_file_name(kDefaultModel);
}

std::filesystem::path default_model_path() { return default_model_path_in(cache_dir()); }

SttConfig default_stt_config() {
  return SttConfig{default_model_path(), {}, std::nullopt, default_thread_count(available_parallelism())};
}

// The states must not be null, as the methods dereference them without a check.
SttEngine::SttEngine(SttConfig config, std::optional<std::string> primer, std::unique_ptr<WhisperStates> states)
    : config_(std::move(config)), primer_(std::move(primer)), states_(std::move(states)) {}

SttEngine::~SttEngine() = default;

// Good for comparing only: once the lock is released, a reset may free the state behind the
// pointer.
const void* SttEngine::state_identity(TranscribeMode mode) const {
  std::lock_guard guard(lock_);
  return states_->slot(mode).state.get();
}

struct SttEngine::PassInput {
  std::span<const float> samples;  // the caller's
  std::span<const float> decode;   // what whisper.cpp gets
};

PipelineResult<Transcript> SttEngine::transcribe(std::span<const float> samples, const CancelFlag& cancel,
                                                 TranscribeMode mode) {
  // The check can settle a pass by itself, with a transcript or an error; such a pass takes no
  // lock and is not counted.
  if (auto done = precheck_pass(samples, cancel, config_.language)) return std::move(*done);
  // Prepared before locking, so other passes are not held up by it. It must stay alive until the
  // pass returns, because the pass only gets a span into it.
  const DecodeBuffer decode = prepare_decode_buffer(samples);
  std::lock_guard guard(lock_);
  return run_transcribe_pass({samples, decode.samples}, cancel, mode);
}

PipelineResult<void> SttEngine::reset_state_locked(TranscribeMode mode) {
  std::lock_guard guard(lock_);
  return reset_whisper_state(*states_, mode);
}

PipelineResult<std::optional<Transcript>> SttEngine::transcribe_native_preview(std::span<const float> samples,
                                                                               const CancelFlag& cancel) {
  if (auto done = precheck_pass(samples, cancel, config_.language)) {
    // The settled result is unwrapped into the optional form, so a caller can tell a transcript
    // from the empty value that means busy.
    if (!*done) return std::unexpected(std::move(done->error()));
    return std::optional<Transcript>(std::move(**done));
  }
  const DecodeBuffer decode = prepare_decode_buffer(samples);
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return std::optional<Transcript>();  // busy: skip this turn
  // The flag may have been set while the decode buffer was being prepared.
  if (cancel_requested(cancel)) {
    return std::unexpected(PipelineError::stt(kCancelledStage, "transcribe cancelled before native preview"));
  }
  auto pass = run_transcribe_pass({samples, decode.samples}, cancel, TranscribeMode::Preview);
  // The reset goes straight to reset_whisper_state: the lock is already held here, and
  // reset_state_locked would try to take the same non-recursive mutex again.
  auto settled =
      settle_preview_pass(std::move(pass), [&] { return reset_whisper_state(*states_, TranscribeMode::Preview); });
  if (!settled) return std::unexpected(std::move(settled.error()));
  return std::optional<Transcript>(std::move(*settled));
}

// Takes no lock, since it reads only the constant configuration; a pass stuck on this engine does
// not stop a new one from being loaded.
PipelineResult<std::shared_ptr<Transcriber>> SttEngine::load_fresh() const {
  auto fresh = load_stt_engine(config_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return std::shared_ptr<Transcriber>(std::move(*fresh));
}

PipelineResult<Transcript> SttEngine::run_transcribe_pass(const PassInput& input, const CancelFlag& cancel,
                                                          TranscribeMode mode) {
  // Numbers start at 1, because fetch_add returns the count before the addition.
  const std::uint64_t pass_id = pass_counter_.fetch_add(1) + 1;
  const PassStats stats = pass_statistics(input.samples);
  const auto start = std::chrono::steady_clock::now();

  whisper_context* ctx = states_->context.get();
  const whisper_full_params params =
      pass_params({mode, config_.n_threads, config_.language, whisper_is_multilingual(ctx) != 0, primer_, cancel});

  // The caller holds the lock, so the raw pointer stays valid to the end of the pass. It is null
  // at the first preview or phrase pass, whose state is made on demand.
  whisper_state* state = states_->slot(mode).state.get();
  if (state == nullptr) {
    // Built on the pass thread under the engine lock, as a reset would be.
    auto made = states_->runner.run([&] { return states_->slot(mode).ensure(states_->context, states_->make_state); });
    if (!made) return std::unexpected(std::move(made.error()));
    state = *made;
  }
  int rc = 0;
  std::string failure;
  // The library takes the sample count as an int. INT_MAX samples at 16 kHz are about 37 hours; a
  // longer buffer would be cut to a wrong count by the cast. INT_MIN here only marks failure,
  // since the code below tests for nonzero.
  if (input.decode.size() > static_cast<std::size_t>(INT_MAX)) {
    rc = INT_MIN;
    failure = "audio too long for one whisper pass";
  } else {
    try {
      rc = states_->runner.run([&] {
        return whisper_full_with_state(ctx, state, params, input.decode.data(), static_cast<int>(input.decode.size()));
      });
      if (rc != 0) failure = inference_failure_text(rc);
    } catch (const std::exception& e) {
      rc = INT_MIN;
      failure = fmt::format("whisper_full raised an exception: {}", e.what());
    }
  }

  if (rc != 0) {
    // A cancelled pass can also end with a nonzero code, so the flag is looked at first. Otherwise
    // a cancellation would be logged and reported as an inference failure, and transcribe_phrase
    // would retry it.
    if (cancel_requested(cancel)) {
      return std::unexpected(PipelineError::stt(kCancelledStage, "transcribe aborted by cancellation"));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    log_inference_failure({
        .pass_id = pass_id,
        .generation = generation_,
        .mode = mode,
        .backend = states_->backend,
        .samples = input.samples.size(),
        .decode_samples = input.decode.size(),
        .elapsed_ms = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())),
        .stats = stats,
        .n_threads = config_.n_threads,
        .error = failure,
    });
    return std::unexpected(PipelineError::stt("inference", std::move(failure)));
  }
  // The pass finished, but the caller no longer wants it, so the text is dropped.
  if (cancel_requested(cancel))
    return std::unexpected(PipelineError::stt(kCancelledStage, "transcribe cancelled mid-pass"));

  std::string joined;
  try {
    const int n = whisper_full_n_segments_from_state(state);
    // The 64 bytes per segment are only a starting size; the string grows if needed. The max keeps
    // a negative count from turning into a huge size.
    joined.reserve(static_cast<std::size_t>(std::max(n, 0)) * 64);
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state, i);
      if (text == nullptr) {
        return std::unexpected(PipelineError::stt("full_get_segment_text", fmt::format("segment {} has no text", i)));
      }
      joined += text;
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        PipelineError::stt("full_get_segment_text", fmt::format("reading segment text failed: {}", e.what())));
  }
  // Judged whole: a multibyte character may straddle two segments.
  if (!is_valid_utf8(joined)) {
    return std::unexpected(PipelineError::stt("full_get_segment_text", "segment text is not valid UTF-8"));
  }
  // The duration comes from the caller's samples, not the decode buffer, so 32000 samples count as
  // 2 seconds whatever length was decoded.
  return Transcript{clean_transcript_text(joined), config_.language,
                    TranscriptDuration::from_samples_16k(input.samples.size())};
}

PipelineResult<std::shared_ptr<SttEngine>> load_whisper_engine(SttConfig config) {
  return load_whisper_engine(std::move(config), new_whisper_state);
}

PipelineResult<std::shared_ptr<SttEngine>> load_whisper_engine(SttConfig config, StateMaker make_state) {
  route_library_logs();
  // A reference into config, so it must not be used after config is moved into the engine at the
  // end.
  const std::filesystem::path& path = config.model_path;

  // A NUL would cut the path short for the system calls, so it counts as missing.
  struct stat meta {};
  if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &meta) != 0) {
    return std::unexpected(
        PipelineError::stt("model_missing", fmt::format("model not found at {} — run `korin init`", path.string())));
  }
  if (!is_valid_utf8(path.native())) {
    return std::unexpected(PipelineError::stt("model_path_utf8", "model path is not valid UTF-8"));
  }

  // The precise reason goes to the debug log only; the caller gets the same general text as for a
  // failed context creation.
  if (auto checked = check_model_file(path); !checked) {
    log::debug("stt", fmt::format("model file rejected before load: {}", checked.error().text()),
               {{"path", path.string()}});
    return std::unexpected(PipelineError::stt("model_load", std::string(kInitFailed)));
  }
  whisper_context_params cparams = whisper_context_default_params();
  // The model runs on the CPU. With use_gpu off the device number selects nothing, and with token
  // timestamps off the other dtw fields have no effect.
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  cparams.gpu_device = 0;
  cparams.dtw_token_timestamps = false;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  cparams.dtw_n_top = -1;
  cparams.dtw_aheads = {0, nullptr};
  cparams.dtw_mem_size = 134217728;

  auto states = std::make_unique<WhisperStates>();
  states->make_state = make_state;
  // Loaded on the engine's pass thread, like every later state, so all of the model's buffers
  // come from one allocator arena.
  auto built = states->runner.run([&]() -> PipelineResult<void> {
    std::shared_ptr<whisper_context> context;
    try {
      // Creates the context without a state, because the states live in the slots and are made
      // separately. A null result and an exception both end at the check below.
      whisper_context* raw = whisper_init_from_file_with_params_no_state(path.c_str(), cparams);
      if (raw != nullptr) context.reset(raw, ContextFree{});
    } catch (const std::exception& e) {
      log::debug("stt", fmt::format("whisper context creation threw: {}", e.what()));
    }
    if (!context) return std::unexpected(PipelineError::stt("model_load", std::string(kInitFailed)));
    states->context = context;
    // Returning an error frees the context with `states`.
    return states->final_slot.renew(context, make_state);
  });
  // Returning drops the states object, whose destructor frees what was built on its own thread.
  if (!built) return std::unexpected(std::move(built.error()));

  std::optional<std::string> primer = build_vocabulary_primer(config.vocabulary);
  log::info("stt", "whisper engine loaded",
            {{"n_threads", config.n_threads},
             {"host_parallelism", available_parallelism().value_or(0)},
             {"language", config.language.value_or("auto")},
             {"vocabulary_terms", config.vocabulary.size()},
             {"vocabulary_primed", primer.has_value()}});
  // Config is moved last, after the primer and the log line have read it.
  return std::make_shared<SttEngine>(std::move(config), std::move(primer), std::move(states));
}

PipelineResult<std::shared_ptr<SttEngine>> load_stt_engine(const SttConfig& config) {
  return load_whisper_engine(SttConfig(config));
}

}  // namespace korin::stt
