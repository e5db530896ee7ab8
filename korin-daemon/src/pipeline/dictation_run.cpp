#include "pipeline/dictation_run.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <thread>

#include "korin/core/log.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/telemetry.hpp"
#include "korin/core/text.hpp"
#include "korin/core/voice_commands.hpp"
#include "pipeline/polish_stages.hpp"
#include "pipeline/stage_budget.hpp"

namespace korin::daemon {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::uint64_t as_ms(milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// Every run that does not reach its end prints exactly one aborted timing line, and the
// early-end telemetry record when it has an outcome.
class DictationRunGuard {
 public:
  explicit DictationRunGuard(HotkeyKind hotkey) : hotkey_(hotkey) {}
  DictationRunGuard(const DictationRunGuard&) = delete;
  DictationRunGuard& operator=(const DictationRunGuard&) = delete;
  ~DictationRunGuard() {
    if (!armed_) return;
    out::aborted_dictation_timing(hotkey_);
    if (outcome_) {
      emit_telemetry({"dictation_completed",
                      {{"outcome", dictation_outcome_value(*outcome_)}, {"hotkey", hotkey_class_value(hotkey_)}}});
    }
  }

  void set_outcome(std::string_view outcome) { outcome_ = std::string(outcome); }
  void disarm() { armed_ = false; }

 private:
  HotkeyKind hotkey_;
  std::optional<std::string> outcome_;
  bool armed_ = true;
};

void emit_completion(const DictationRun& run, Clock::time_point start, std::string_view strategy, PolishResult polish,
                     std::optional<std::uint64_t> polish_ms) {
  const auto elapsed = millis_since(start);
  emit_telemetry({"dictation_completed",
                  {{"duration", typed_value("duration_bucket", duration_bucket_label(elapsed))},
                   {"model", model_id_value(run.settings->stt_model)},
                   {"inject_mode", typed_value("inject_mode", inject::canonical_name(run.inject_mode))},
                   {"hotkey", hotkey_class_value(run.hotkey)},
                   {"polish_success", polish_outcome_value(completion_name(polish))},
                   {"outcome", dictation_outcome_value(strategy)}}});
  if (run.polish) {
    emit_telemetry({"polish_result",
                    {{"outcome", polish_outcome_value(telemetry_name(polish))},
                     {"provider", typed_value("polish_provider", polish_provider_name(run.polish_provider))},
                     {"latency", typed_value("latency_bucket", latency_bucket_label(polish_ms.value_or(0)))}}});
  }
}

// How a step ends the run before its end: not completed, or failed.
struct Stop {
  RunResult result;
};
std::unexpected<Stop> not_completed() { return std::unexpected(Stop{false}); }
std::unexpected<Stop> failed_with(Error error) { return std::unexpected(Stop{std::unexpected(std::move(error))}); }

struct Transcribed {
  Transcript transcript;
  std::string_view strategy;  // which rung of the ladder gave it
};

// The transcription budget announced; gives the instant the transcription starts at.
Clock::time_point announce_transcription(std::uint64_t audio_ms, milliseconds budget) {
  log::info("daemon.timing", "stt stage starting",
            {{"stage", "stt"}, {"audio_ms", audio_ms}, {"budget_ms", as_ms(budget)}});
  out::line("transcribing…");
  return Clock::now();
}

// After a failed first pass: down the recovery ladder, unless the run was fenced meanwhile.
std::expected<Transcribed, Stop> recover(Runtime& runtime, LadderInput in, DictationRunGuard& guard) {
  if (in.fence.is_fenced()) {
    log::info("daemon.timing", "stt aborted by run fence (stop/shutdown/superseded) — no inject", {{"stage", "stt"}});
    return not_completed();
  }
  auto ladder = run_recovery_ladder(runtime, std::move(in));
  if (std::holds_alternative<LadderAbandoned>(ladder)) return not_completed();
  if (auto* failed = std::get_if<LadderFailed>(&ladder)) {
    if (failed->outcome) guard.set_outcome(*failed->outcome);
    return failed_with(std::move(failed->error));
  }
  auto& recovered = std::get<LadderRecovered>(ladder);
  return Transcribed{std::move(recovered.transcript), recovered.strategy};
}

// The first pass over all samples, under the run's budget.
std::expected<Transcribed, Stop> transcribe_all(Runtime& runtime, const DictationRun& run, SharedAudio samples,
                                                milliseconds budget, Clock::time_point stt_start,
                                                DictationRunGuard& guard) {
  const RunFence& fence = run.fence;
  auto first = runtime.spawn_blocking(
      [engine = run.engine, samples, cancel = fence.stt_cancel] { return final_pass_task(*engine, *samples, cancel); });
  auto raced = with_blocking_stage_budget(budget, "stt", std::move(first));
  auto outcome = stage_outcome(raced);
  if (std::holds_alternative<StageOverrun>(outcome)) {
    err_line(fmt::format("stt timeout: transcription exceeded budget ({} ms / {} ms budget)", millis_since(stt_start),
                         as_ms(budget)));
    fence.fence();
    log::warn("daemon.timing", "stt timed out; run fenced and native task retained until runtime release",
              {{"stage", "stt"}});
    raced.retained.wait();
    guard.set_outcome("timeout");
    return failed_with(Error(fmt::format("stt timeout: transcription exceeded {} ms budget", as_ms(budget))));
  }
  if (const auto* panic = std::get_if<TaskPanic>(&outcome)) {
    return failed_with(panic_error("transcribe task panicked", *panic));
  }
  if (auto* failed = std::get_if<StageFailed<PipelineError>>(&outcome)) {
    return recover(runtime, LadderInput{run.engine, samples, fence, budget, std::move(failed->error), stt_start},
                   guard);
  }
  return Transcribed{std::move(std::get<StageDone<Transcript>>(outcome).value), kStrategyNormal};
}

// The transcript's text, trimmed and shown when asked; false when nothing is left.
bool show_raw_text(const DictationRun& run, const Transcript& transcript) {
  const std::string_view raw = trim_unicode_space(transcript.text);
  if (raw.empty()) {
    out::line("(empty transcript — nothing to inject)");
    return false;
  }
  if (run.settings->emit_transcripts) out::raw_transcript(raw);
  return true;
}

// The text to deliver: the polished one, else the text polishing was given, with spoken
// punctuation rewritten when asked.
std::string final_text(const DictationRun& run, const PolishStageResult& polished) {
  std::string text(trim_unicode_space(polished.final_text));
  if (text.empty()) text = std::string(trim_unicode_space(polished.pre_polish_text));
  if (run.settings->voice_commands) text = apply_voice_commands(text);
  // Under --print-only this line is the only place the text goes.
  if (run.settings->emit_transcripts || run.settings->print_only) out::final_transcript(text);
  return text;
}

// The pause before typing, in which a stop still discards the text; gives the
// instant the injection started at, or the stop.
std::expected<Clock::time_point, Stop> settle_before_inject(const RunFence& fence) {
  if (fence.is_fenced()) {
    log::info("daemon.timing", "run fenced before inject (stop/shutdown/superseded) — discarding result, no inject",
              {{"stage", "inject"}});
    return not_completed();
  }
  const auto inject_start = Clock::now();
  std::this_thread::sleep_for(milliseconds(120));
  if (fence.is_fenced()) {
    log::info("daemon.timing", "run fenced during inject settle — discarding result, no inject", {{"stage", "inject"}});
    return not_completed();
  }
  return inject_start;
}

// Injection into the focused window, under its budget.
std::expected<void, Stop> inject_text(Runtime& runtime, const DictationRun& run, const std::string& text,
                                      DictationRunGuard& guard) {
  const RunFence& fence = run.fence;
  const auto inject_start = settle_before_inject(fence);
  if (!inject_start) return std::unexpected(inject_start.error());
  // Typing gets the time its text needs on top of the plain budget.
  const auto budget = inject::inject_budget(run.inject_mode, text, run.inject_timeout);
  auto progress = std::make_shared<inject::TypingProgress>();
  auto task = runtime.spawn_blocking(
      [injector = run.injector, mode = run.inject_mode, text, cancel = fence.inject_cancel, progress] {
        return injector->inject_cancellable(mode, text, true, cancel, progress, inject::HeldModifiers::AwaitRelease);
      });
  // The typing's own waits for spare keycodes are its pace: the budget gives them on top.
  const auto waited = [progress] { return progress->waited(); };
  auto injected = stage_outcome(with_stage_budget(budget, "inject", std::move(task), waited));
  if (std::holds_alternative<StageOverrun>(injected)) {
    fence.fence();
    const auto typed = progress->stop();
    const auto allowed = extended_budget(budget, waited());
    err_line(inject_overrun_warning(allowed, typed, inject::character_count(text)));
    guard.set_outcome("inject-failed");
    return failed_with(Error(fmt::format("inject timeout: exceeded {} ms budget", as_ms(allowed))));
  }
  if (const auto* panic = std::get_if<TaskPanic>(&injected)) {
    guard.set_outcome("inject-failed");
    return failed_with(panic_error("inject task panicked", *panic));
  }
  if (auto* failed = std::get_if<StageFailed<PipelineError>>(&injected)) {
    guard.set_outcome("inject-failed");
    return failed_with(to_error(failed->error));
  }
  out::inject_timing(millis_since(*inject_start));
  out::line(fmt::format("✓ injected ({})", inject::debug_name(run.inject_mode)));
  return {};
}

}  // namespace

milliseconds stt_budget_for(std::size_t samples, milliseconds floor) {
  constexpr milliseconds kCap{180'000};
  // Whole seconds of audio times 12 s, saturating long before it could overflow.
  const std::uint64_t whole_secs = samples / kSttSampleRate;
  const milliseconds scaled = whole_secs >= 15 ? kCap : milliseconds(static_cast<std::int64_t>(whole_secs) * 12'000);
  return std::min(std::max(floor, scaled), kCap);
}

std::string_view polish_provider_name(PolishProvider provider) {
  return provider == PolishProvider::Remote ? "remote" : "local";
}

RunResult run_dictation_pipeline(Runtime& runtime, DictationRun run) {
  DictationRunGuard guard(run.hotkey);

  // Nothing to do.
  if (run.samples.empty() || run.fence.is_fenced()) return false;

  // Budget.
  const auto start = Clock::now();
  const std::size_t sample_count = run.samples.size();
  const std::uint64_t audio_ms = sample_count / kSttSamplesPerMs;
  const milliseconds budget = stt_budget_for(sample_count, run.stt_timeout);
  const auto stt_start = announce_transcription(audio_ms, budget);

  // First pass; the samples are shared with tasks that may outlive this frame.
  auto samples = std::make_shared<const std::vector<float>>(std::move(run.samples));
  auto transcribed = transcribe_all(runtime, run, std::move(samples), budget, stt_start, guard);
  if (!transcribed) return std::move(transcribed.error().result);

  // Transcribed.
  const auto stt_ms = millis_since(stt_start);
  out::line(fmt::format("✓ transcribed in {} ms", stt_ms));
  const Transcript& transcript = transcribed->transcript;
  log::debug(
      "daemon.transcribe", "stt result metadata",
      {{"language", transcript.language.value_or("auto")}, {"stt_duration_ms", transcript.duration.as_millis()}});

  // Raw text.
  if (!show_raw_text(run, transcript)) return false;

  // Translation and polishing.
  auto polished = run_polish_stages(runtime,
                                    {.settings = *run.settings,
                                     .polish = run.polish,
                                     .warm_polisher = run.warm_polisher,
                                     .translate_timeout = run.translate_timeout,
                                     .polish_timeout = run.polish_timeout},
                                    std::move(transcribed->transcript));

  // Final text.
  const std::string text = final_text(run, polished);

  // Injection.
  if (run.injector) {
    if (auto injected = inject_text(runtime, run, text, guard); !injected) return std::move(injected.error().result);
  }

  // End.
  const auto total_ms = millis_since(start);
  guard.disarm();
  out::dictation_timing({run.hotkey, audio_ms, stt_ms, polished.polish_ms.value_or(0), total_ms, sample_count});
  emit_completion(run, start, transcribed->strategy, polished.polish, polished.polish_ms);
  return true;
}

}  // namespace korin::daemon
