#include "pipeline/dictation_run.hpp"

#include <fmt/format.h>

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
  const RunFence fence = run.fence;

  // 1. Nothing to do.
  if (run.samples.empty() || fence.is_fenced()) return false;

  // 2. Budget.
  const auto start = Clock::now();
  const std::size_t sample_count = run.samples.size();
  const std::uint64_t audio_ms = sample_count / kSttSamplesPerMs;
  const milliseconds budget = stt_budget_for(sample_count, run.stt_timeout);
  log::info("daemon.timing", "stt stage starting",
            {{"stage", "stt"}, {"audio_ms", audio_ms}, {"budget_ms", as_ms(budget)}});
  out::line("transcribing…");
  const auto stt_start = Clock::now();

  // 3. First pass; the samples are shared with tasks that may outlive this frame.
  auto samples = std::make_shared<const std::vector<float>>(std::move(run.samples));
  auto engine = run.engine;
  auto first = runtime.spawn_blocking(
      [engine, samples, cancel = fence.stt_cancel] { return final_pass_task(*engine, *samples, cancel); });
  auto raced = with_blocking_stage_budget(budget, "stt", std::move(first));
  auto outcome = stage_outcome(raced);
  std::string_view strategy = kStrategyNormal;
  Transcript transcript;
  if (std::holds_alternative<StageOverrun>(outcome)) {
    err_line(fmt::format("stt timeout: transcription exceeded budget ({} ms / {} ms budget)", millis_since(stt_start),
                         as_ms(budget)));
    fence.fence();
    log::warn("daemon.timing", "stt timed out; run fenced and native task retained until runtime release",
              {{"stage", "stt"}});
    raced.retained.wait();
    guard.set_outcome("timeout");
    return fail(fmt::format("stt timeout: transcription exceeded {} ms budget", as_ms(budget)));
  }
  if (const auto* panic = std::get_if<TaskPanic>(&outcome)) {
    return std::unexpected(panic_error("transcribe task panicked", *panic));
  }
  if (auto* failed = std::get_if<StageFailed<PipelineError>>(&outcome)) {
    if (fence.is_fenced()) {
      log::info("daemon.timing", "stt aborted by run fence (stop/shutdown/superseded) — no inject", {{"stage", "stt"}});
      return false;
    }
    auto ladder =
        run_recovery_ladder(runtime, LadderInput{engine, samples, fence, budget, std::move(failed->error), stt_start});
    if (std::holds_alternative<LadderAbandoned>(ladder)) return false;
    if (auto* ladder_failed = std::get_if<LadderFailed>(&ladder)) {
      if (ladder_failed->outcome) guard.set_outcome(*ladder_failed->outcome);
      return std::unexpected(std::move(ladder_failed->error));
    }
    auto& recovered = std::get<LadderRecovered>(ladder);
    strategy = recovered.strategy;
    transcript = std::move(recovered.transcript);
  } else {
    transcript = std::move(std::get<StageDone<Transcript>>(outcome).value);
  }

  // 4. Transcribed.
  const auto stt_ms = millis_since(stt_start);
  out::line(fmt::format("✓ transcribed in {} ms", stt_ms));
  log::debug(
      "daemon.transcribe", "stt result metadata",
      {{"language", transcript.language.value_or("auto")}, {"stt_duration_ms", transcript.duration.as_millis()}});

  // 5. Raw text.
  const std::string raw_text(trim_unicode_space(transcript.text));
  if (raw_text.empty()) {
    out::line("(empty transcript — nothing to inject)");
    return false;
  }
  if (run.settings->emit_transcripts) out::raw_transcript(raw_text);

  // 6. Translation and polishing.
  auto polished = run_polish_stages(runtime, run, std::move(transcript));

  // 7. Final text.
  std::string final_text(trim_unicode_space(polished.final_text));
  if (final_text.empty()) final_text = std::string(trim_unicode_space(polished.pre_polish_text));
  if (run.settings->voice_commands) final_text = apply_voice_commands(final_text);
  // Under --print-only this line is the only place the text goes.
  if (run.settings->emit_transcripts || run.settings->print_only) out::final_transcript(final_text);

  // 8. Injection.
  if (run.injector) {
    if (fence.is_fenced()) {
      log::info("daemon.timing", "run fenced before inject (stop/shutdown/superseded) — discarding result, no inject",
                {{"stage", "inject"}});
      return false;
    }
    const auto inject_start = Clock::now();
    std::this_thread::sleep_for(milliseconds(120));
    if (fence.is_fenced()) {
      log::info("daemon.timing", "run fenced during inject settle — discarding result, no inject",
                {{"stage", "inject"}});
      return false;
    }
    auto injector = run.injector;
    // Typing gets the time its text needs on top of the plain budget.
    const auto budget = inject::inject_budget(run.inject_mode, final_text, run.inject_timeout);
    auto progress = std::make_shared<inject::TypingProgress>();
    auto task = runtime.spawn_blocking(
        [injector, mode = run.inject_mode, text = final_text, cancel = fence.inject_cancel, progress] {
          return injector->inject_cancellable(mode, text, true, cancel, progress, inject::HeldModifiers::AwaitRelease);
        });
    auto injected = stage_outcome(with_stage_budget(budget, "inject", std::move(task)));
    if (std::holds_alternative<StageOverrun>(injected)) {
      fence.fence();
      const auto typed = progress->stop();
      err_line(inject_overrun_warning(budget, typed, inject::character_count(final_text)));
      guard.set_outcome("inject-failed");
      return fail(fmt::format("inject timeout: exceeded {} ms budget", as_ms(budget)));
    }
    if (const auto* panic = std::get_if<TaskPanic>(&injected)) {
      guard.set_outcome("inject-failed");
      return std::unexpected(panic_error("inject task panicked", *panic));
    }
    if (auto* failed = std::get_if<StageFailed<PipelineError>>(&injected)) {
      guard.set_outcome("inject-failed");
      return std::unexpected(to_error(failed->error));
    }
    out::inject_timing(millis_since(inject_start));
    out::line(fmt::format("✓ injected ({})", inject::debug_name(run.inject_mode)));
  }

  // 9. End.
  const auto total_ms = millis_since(start);
  guard.disarm();
  out::dictation_timing({run.hotkey, audio_ms, stt_ms, polished.polish_ms.value_or(0), total_ms, sample_count});
  emit_completion(run, start, strategy, polished.polish, polished.polish_ms);
  return true;
}

}  // namespace korin::daemon
