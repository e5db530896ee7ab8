/*
 * Tries to get a transcript out of audio whose first transcription failed, blocking the caller
 * while it does. The retry reuses the run's engine after a state reset; the two later rungs load
 * temporary engines and leave the run's own alone. Passes run as blocking tasks under a budget,
 * and their outcome picks the next step: a transcript ends the ladder, an ordinary failure or
 * overrun moves it on, a panic stops it at once. Cancel flags link the ladder to passes it no
 * longer waits for, so a flag set for one pass must not be handed to the next.
 */
#include "pipeline/recovery_ladder.hpp"

#include <fmt/format.h>

#include <functional>
#include <future>
#include <optional>

#include "korin/core/log.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/text.hpp"
#include "pipeline/stage_budget.hpp"

namespace korin::daemon {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Negative durations become 0, since the unsigned cast would turn -1 into a huge number in the
// logs.
std::uint64_t as_ms(milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// Whether the last code point of `text` is white space.
bool ends_in_space(std::string_view text) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to reach the lead byte. For a text ending
  // in U+3000, bytes E3 80 80, the loop skips both 80s and the decrement after it lands on E3, so
  // the whole code point is tested rather than a stray byte.
  std::size_t i = text.size();
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  // An empty text gives true here, as nothing is left after trimming.
  return trim_unicode_space(text.substr(i)).empty();
}

}  // namespace

// Rounds up by testing the remainder, which cannot overflow as adding kChunkSamples - 1 first
// could. 320001 samples give 1 + 1 = 2 chunks, 640000 give 2 + 0 = 2, and 0 gives 0.
std::size_t chunk_count(std::size_t samples) { return samples / kChunkSamples + (samples % kChunkSamples != 0); }

void append_phrase_text(std::string& text, std::string_view piece) {
  auto trimmed = trim_unicode_space(piece);
  if (trimmed.empty()) return;
  if (!text.empty() && !ends_in_space(text)) text.push_back(' ');
  text.append(trimmed);
}

// The explicit template argument converts the cap to milliseconds so both sides have one type: a
// 45000 ms budget under a 30 s cap gives 30000 ms, while one of 8000 ms stays as it is.
milliseconds capped_budget(milliseconds budget, seconds cap) { return std::min<milliseconds>(budget, cap); }

// Differs from the retry only in its log line, so the first pass also starts from a reset state.
PipelineResult<Transcript> final_pass_task(stt::Transcriber& engine, std::span<const float> samples,
                                           const stt::CancelFlag& cancel) {
  log::info("stt.diagnostic", "starting final transcription",
            {{"mode", "final"},
             {"backend", "cpu"},
             {"strategy", "timestamped-long-form"},
             {"total_samples", samples.size()}});
  return retry_pass_task(engine, samples, cancel);
}

PipelineResult<Transcript> retry_pass_task(stt::Transcriber& engine, std::span<const float> samples,
                                           const stt::CancelFlag& cancel) {
  // The engine is shared with earlier passes, so their state must go first; if the reset fails,
  // nothing is transcribed and its error is the result.
  if (auto reset = stt::reset_state_locked(engine, stt::TranscribeMode::Final); !reset) {
    return std::unexpected(reset.error());
  }
  return stt::transcribe(engine, samples, cancel, stt::TranscribeMode::Final);
}

Result<Transcript> rebuild_pass_task(const stt::Transcriber& engine, std::span<const float> samples,
                                     const stt::CancelFlag& cancel) {
  // The temporary engine lives only for this call, and the run's engine is read for loading but
  // never transcribes here.
  auto temporary = engine.load_fresh();
  if (!temporary) return std::unexpected(to_error(temporary.error()));
  auto result = stt::transcribe(**temporary, samples, cancel, stt::TranscribeMode::Final);
  if (!result) return std::unexpected(to_error(result.error()));
  return std::move(*result);
}

// One temporary engine serves all chunks, which saves a load per chunk. The result is all or
// nothing: an error in any chunk discards the text gathered so far. 800000 samples are cut into
// 320000, 320000 and 160000.
Result<Transcript> chunked_pass_task(const stt::Transcriber& engine, std::span<const float> samples,
                                     const stt::CancelFlag& cancel) {
  auto temporary = engine.load_fresh();
  if (!temporary) return std::unexpected(to_error(temporary.error()));
  stt::Transcriber& temp = **temporary;
  std::string text;
  std::optional<std::string> language;
  for (std::size_t pos = 0; pos < samples.size();) {
    const std::size_t len = std::min(samples.size() - pos, kChunkSamples);
    // Lets a pass that was given up on stop at the next chunk boundary instead of working through
    // the remaining audio.
    if (cancel && cancel->load()) return fail("transcribe cancelled");
    // Resets before every chunk, so that no decoder state carries over from the one before.
    if (auto reset = stt::reset_state_locked(temp, stt::TranscribeMode::Final); !reset) {
      return std::unexpected(to_error(reset.error()));
    }
    auto piece = stt::transcribe(temp, samples.subspan(pos, len), cancel, stt::TranscribeMode::Final);
    if (!piece) return std::unexpected(to_error(piece.error()));
    // The first chunk that reports a language decides it for the whole transcript; later ones
    // cannot change it.
    if (!language) language = piece->language;
    append_phrase_text(text, piece->text);
    pos += len;
  }
  // The duration comes from the full sample count, so chunks that gave no text still count.
  return Transcript{std::move(text), std::move(language), TranscriptDuration::from_samples_16k(samples.size())};
}

namespace {

// What tells one recovery rung from the other: its pass, its cap, its stage and its log texts.
struct Rung {
  // Both passes share this signature, which lets one function run either rung.
  Result<Transcript> (*pass)(const stt::Transcriber&, std::span<const float>, const stt::CancelFlag&);
  seconds cap;
  std::string_view stage;
  std::string_view timed_out;
  std::string_view panicked;
  std::string_view failed;  // followed by ": " and the pass's error
};

constexpr Rung kBackendRung{rebuild_pass_task,
                            seconds(30),
                            "stt_backend_recovery",
                            "Whisper backend recovery timed out",
                            "Whisper backend recovery task panicked",
                            "final STT still failed after full backend rebuild"};
constexpr Rung kChunkRung{chunked_pass_task,
                          seconds(60),
                          "stt_chunk_recovery",
                          "chunked final STT recovery timed out",
                          "chunked transcribe recovery task panicked",
                          "chunked final STT recovery failed"};

// Runs the rung's pass under its capped budget; an overrun leaves the pass running, detached,
// with its cancel flag set.
RecoveryStep climb(Runtime& runtime, const Rung& rung, milliseconds capped, SharedTranscriber engine,
                   SharedAudio samples, stt::CancelFlag cancel) {
  // The task holds its own references to engine, samples and flag, because after an overrun it
  // goes on running when this function has returned.
  auto task =
      runtime.spawn_blocking([pass = rung.pass, engine, samples, cancel] { return pass(*engine, *samples, cancel); });
  auto outcome = stage_outcome(with_stage_budget(capped, rung.stage, std::move(task)));
  if (std::holds_alternative<StageOverrun>(outcome)) {
    if (cancel) cancel->exchange(true);
    log::warn("daemon.timing", rung.timed_out, {{"stage", rung.stage}});
    return NoTranscript{};
  }
  // A panic becomes an Error, which ends the ladder, whereas a pass that merely failed yields
  // NoTranscript and lets the next rung run.
  if (const auto* panic = std::get_if<TaskPanic>(&outcome)) return panic_error(std::string(rung.panicked), *panic);
  if (const auto* failed = std::get_if<StageFailed<Error>>(&outcome)) {
    log::warn("stt", fmt::format("{}: {}", rung.failed, failed->error.text()));
    return NoTranscript{};
  }
  return std::move(std::get<StageDone<Transcript>>(outcome).value);
}

}  // namespace

RecoveryStep stt_backend_recovery(Runtime& runtime, milliseconds budget, SharedTranscriber engine, SharedAudio samples,
                                  stt::CancelFlag cancel) {
  const auto capped = capped_budget(budget, kBackendRung.cap);
  log::warn("stt", "state-only retry failed; rebuilding the Whisper context and states",
            {{"budget_ms", as_ms(capped)}});
  // An empty text still counts as recovered: the run reports it as an empty transcript.
  return climb(runtime, kBackendRung, capped, std::move(engine), std::move(samples), std::move(cancel));
}

RecoveryStep stt_chunk_recovery(Runtime& runtime, milliseconds budget, SharedTranscriber engine, SharedAudio samples,
                                stt::CancelFlag cancel) {
  const std::size_t chunks = chunk_count(samples->size());
  // Without samples there is nothing to cut, so no engine is loaded.
  if (chunks == 0) return NoTranscript{};
  const auto capped = capped_budget(budget, kChunkRung.cap);
  log::warn("stt", "final transcribe failed; trying chunked STT recovery over captured audio",
            {{"chunks", chunks}, {"budget_ms", as_ms(capped)}});
  auto step = climb(runtime, kChunkRung, capped, std::move(engine), std::move(samples), std::move(cancel));
  // Unlike in the backend rung, a blank text is no recovery here, so the ladder goes on to its
  // final failure.
  if (const auto* t = std::get_if<Transcript>(&step); t && trim_unicode_space(t->text).empty()) return NoTranscript{};
  return step;
}

namespace {

// The two recovery rungs in turn, the first with `rebuild_cancel`, the second with a fresh flag;
// `recovered` logs the rung that gave the transcript. None when neither gave one.
std::optional<LadderResult> climb_rungs(Runtime& runtime, const LadderInput& in, stt::CancelFlag rebuild_cancel,
                                        const std::function<void(std::string_view strategy)>& recovered) {
  // Both rungs get the run's full budget, not what is left of it: with 90 s the first may take 30
  // s and the second another 60 s.
  auto rebuilt = stt_backend_recovery(runtime, in.budget, in.engine, in.samples, std::move(rebuild_cancel));
  if (auto* t = std::get_if<Transcript>(&rebuilt)) {
    recovered(kStrategyBackendRecovered);
    return LadderRecovered{std::move(*t), kStrategyBackendRecovered};
  }
  // Only a panic arrives here as an Error; the chunked rung is then not tried.
  if (auto* e = std::get_if<Error>(&rebuilt)) return LadderFailed{std::move(*e), std::nullopt};

  // The first rung sets its flag when it overruns, and a chunked pass given that flag would quit
  // before its first chunk.
  auto chunked = stt_chunk_recovery(runtime, in.budget, in.engine, in.samples, stt::new_cancel_flag());
  if (auto* t = std::get_if<Transcript>(&chunked)) {
    recovered(kStrategyChunkRecovered);
    return LadderRecovered{std::move(*t), kStrategyChunkRecovered};
  }
  if (auto* e = std::get_if<Error>(&chunked)) return LadderFailed{std::move(*e), std::nullopt};
  return std::nullopt;
}

// The retry failed with `e2`.
LadderResult after_retry_error(Runtime& runtime, const LadderInput& in, const std::string& e2) {
  // The retry ended within its budget, so the ladder has not set the run's flag and the rebuild
  // can share it.
  auto climbed = climb_rungs(runtime, in, in.fence.stt_cancel, [&](std::string_view strategy) {
    if (strategy == kStrategyBackendRecovered) {
      log::warn("stt", "final transcribe retry failed after state reset; recovered after full backend rebuild");
    } else {
      log::warn("stt", fmt::format("final transcribe retry failed after state reset ({}); recovered dictation with "
                                   "chunked STT",
                                   e2));
    }
  });
  if (climbed) return std::move(*climbed);
  log::warn("stt",
            fmt::format("final transcribe failed after state reset, backend reload, and chunk recovery: {}", e2));
  // The error reported is the retry's, not that of the first pass or of the rungs, which were only
  // logged.
  return LadderFailed{Error(e2), "aborted"};
}

// The retry overran its budget, which `retry_budget` was; `retry` is its pass, still running.
LadderResult after_retry_timeout(Runtime& runtime, const LadderInput& in,
                                 std::future<PipelineResult<Transcript>>& retry, milliseconds retry_budget) {
  // A pass cannot be interrupted, so wait for it before loading more engines.
  in.fence.stt_cancel->exchange(true);
  // This wait has no time limit, and the retry's result is not read even if it turns out to be a
  // transcript.
  retry.wait();

  // The run's flag has just been set to stop the retry, so the rebuild needs a new one.
  auto climbed = climb_rungs(runtime, in, stt::new_cancel_flag(), [](std::string_view strategy) {
    log::warn("daemon.timing",
              strategy == kStrategyBackendRecovered ? "stt retry timed out; recovered after full backend rebuild"
                                                    : "stt retry timed out; recovered dictation with chunked STT",
              {{"stage", "stt_retry"}});
  });
  if (climbed) return std::move(*climbed);
  // The elapsed time counts from the start of the first pass and includes the rungs, so it can be
  // far above the retry budget printed beside it.
  err_line(fmt::format("stt timeout: transcription exceeded budget retry ({} ms / {} ms budget)",
                       millis_since(in.first_pass_start), as_ms(retry_budget)));
  in.fence.fence();
  log::warn("daemon.timing", "stt retry timed out; all final-audio recovery failed", {{"stage", "stt_retry"}});
  return LadderFailed{Error(fmt::format("stt timeout: retry exceeded {} ms budget", as_ms(retry_budget))),
                      std::nullopt};
}

}  // namespace

LadderResult run_recovery_ladder(Runtime& runtime, LadderInput in) {
  log::warn("stt", fmt::format("final transcribe failed; resetting whisper state and retrying once: {}",
                               in.first_error.text()));
  const auto retry_budget = capped_budget(in.budget, seconds(15));
  auto retry = runtime.spawn_blocking([engine = in.engine, samples = in.samples, cancel = in.fence.stt_cancel] {
    return retry_pass_task(*engine, *samples, cancel);
  });
  // Keeps the task's future in `raced.retained`, so that after an overrun the retry can still be
  // waited for; the rungs let theirs go.
  auto raced = with_blocking_stage_budget(retry_budget, "stt_retry", std::move(retry));
  auto outcome = stage_outcome(raced);

  if (std::holds_alternative<StageOverrun>(outcome))
    return after_retry_timeout(runtime, in, raced.retained, retry_budget);
  if (const auto* panic = std::get_if<TaskPanic>(&outcome)) {
    return LadderFailed{panic_error("transcribe retry task panicked", *panic), std::nullopt};
  }
  if (auto* done = std::get_if<StageDone<Transcript>>(&outcome)) {
    return LadderRecovered{std::move(done->value), kStrategyNormal};
  }
  // Checked only once the retry has failed, so a finished transcript is still returned for a
  // fenced run. It must come before the rungs, or an abandoned run would load further engines.
  if (in.fence.is_fenced()) {
    log::info("daemon.timing", "stt retry aborted by run fence (stop/shutdown/superseded) — no inject",
              {{"stage", "stt"}});
    return LadderAbandoned{};
  }
  // Overrun, panic and success are handled above, so the outcome can only be a failure here.
  return after_retry_error(runtime, in, std::get<StageFailed<PipelineError>>(outcome).error.text());
}

}  // namespace korin::daemon
