/*
 * Takes a finished transcript through optional translation into English and then optional
 * polishing. run_polish_stages picks the template, obtains at most one polisher for both stages,
 * and passes the translated text on to the polish stage. Each call races against its time budget,
 * and a stage that overruns, fails or gives blank text leaves the run with the text it had before.
 * PolishStageResult is filled with that earlier text first, so the polish stage can return early
 * at any point.
 */
#include "pipeline/polish_stages.hpp"

#include <fmt/format.h>

#include "korin/core/log.hpp"
#include "korin/core/polish_templates.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/text.hpp"
#include "pipeline/stage_budget.hpp"

namespace korin::daemon {

namespace {

// A negative duration becomes 0, since converting it to unsigned would give a huge number.
std::uint64_t as_ms(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// An id that is not known costs the run only its chosen template, not the polishing.
const PolishTemplate& run_template(const std::string& id) {
  if (const auto* t = template_by_id(id)) return *t;
  log::warn("polish::template", "unknown polish template id; falling back to default", {{"slug", id}});
  return default_template();
}

// The run's polisher, made only when a stage needs one.
std::optional<PolisherInit> polisher_for(const PolishStageInput& run, const PolishTemplate& tmpl, bool polishing) {
  // There are two layers to the answer: an empty optional means that no stage needs a polisher,
  // while a PolisherInit holding an error means that one was needed and could not be had. Callers
  // may dereference the optional only when translating or polishing is on.
  const DictationSettings& settings = run.settings;
  if (!polishing && !settings.translate) return std::nullopt;
  if (settings.polish_backend == polish::BackendKind::Embedded) return require_warm_polisher(run.warm_polisher);
  return build_polisher(settings.polish_endpoint, settings.polish_model, tmpl.system_prompt, run.polish_timeout);
}

// Reports a failure twice: the full warning as a line to read, and the bare reason through the
// separate translate_failed output.
void translate_failed(std::string_view warning, std::string_view reason) {
  out::line(warning);
  out::translate_failed(reason);
}

// The transcript in English, or the native one after the line that says why.
Transcript translate(Runtime& runtime, const PolishStageInput& run, const PolisherInit& polisher,
                     Transcript transcript) {
  // Without a polisher the native transcript is still returned, so a later polish stage has text
  // to work with and reports the same init error for itself.
  if (!polisher) {
    translate_failed(fmt::format("⚠  translate init failed ({}) — keeping native transcript", polisher.error().text()),
                     polisher.error().text());
    return transcript;
  }
  out::line("translating…");
  const auto start = std::chrono::steady_clock::now();
  auto raced =
      race_polisher_call(runtime, polisher->polisher, PolisherCall::Translate, transcript, run.translate_timeout);
  // The race ends in one of three ways: an overrun, a failure with a text, or a finished call. The
  // first two must be ruled out before std::get further down, which throws if the variant holds
  // another alternative.
  if (std::holds_alternative<StageOverrun>(raced)) {
    const auto ms = as_ms(run.translate_timeout);
    translate_failed(fmt::format("⚠  translate exceeded {} ms budget — cancelled, keeping native transcript", ms),
                     fmt::format("timeout ({} ms)", ms));
    log::warn("daemon.timing",
              "translate timed out — embedded worker keeps decoding on CPU until it finishes (no mid-inference "
              "cancel)",
              {{"stage", "translate"}});
    return transcript;
  }
  if (const auto failure = stage_failure_text(raced)) {
    translate_failed(fmt::format("⚠  translate failed ({}) — keeping native transcript", *failure), *failure);
    return transcript;
  }
  std::string translated(trim_unicode_space(std::get<StageDone<PolishedTranscript>>(raced).value.polished));
  if (translated.empty()) {
    out::line("⚠  translate produced empty output — keeping native transcript");
    return transcript;
  }
  out::line(fmt::format("✓ translated in {} ms ({})", millis_since(start), polisher->label));
  if (run.settings.emit_transcripts) out::translated_transcript(translated);
  // The language changes along with the text, so that the polish call is told it has English; the
  // duration is still that of the recording.
  return Transcript{std::move(translated), std::string("en"), transcript.duration};
}

// The polisher's answer, with the line that says how it went: its text goes on unless it is
// blank (after its own fallbacks the polisher answers with the text it was given).
void take_polished(PolishedTranscript polished, const std::string& label, std::uint64_t ms, PolishStageResult& result) {
  // Cases that break hand the polisher's text to the result below the switch. The blank case
  // returns before that, so final_text keeps the raw text it was given.
  switch (polished.outcome) {
    case PolishOutcome::FallbackConfabulation:
      out::line(fmt::format("⚠  polish confabulated in {} ms ({}) — using raw", ms, label));
      result.polish = PolishResult::FallbackConfabulation;
      break;
    case PolishOutcome::FallbackTimeout:
      out::line(fmt::format("⚠  polish timed out in {} ms ({}) — using raw", ms, label));
      // This is the time measured around the call, because here the polisher gave up by itself;
      // when the race runs out in polish(), the budget is reported instead. Both end as
      // FallbackTimeout.
      out::polish_failed(fmt::format("timeout ({} ms)", ms));
      result.polish = PolishResult::FallbackTimeout;
      break;
    case PolishOutcome::Polished:
      // Nothing but white space is no polish: the raw text goes on, and the run says so.
      if (trim_unicode_space(polished.polished).empty()) {
        out::line("⚠  polish produced empty output — using raw");
        out::polish_failed("empty output");
        result.polish = PolishResult::Fallback;
        return;
      }
      out::line(fmt::format("✓ polished in {} ms ({})", ms, label));
      result.polish = PolishResult::Success;
      break;
  }
  result.final_text = std::move(polished.polished);
}

// Polishing; `result` holds the text it was given, and goes on with it after a fallback.
void polish(Runtime& runtime, const PolishStageInput& run, const PolisherInit& polisher, const Transcript& transcript,
            PolishStageResult& result) {
  // Returns before the clock starts, so polish_ms is set only for runs in which a call was really
  // made.
  if (!polisher) {
    out::line(fmt::format("⚠  polish init failed ({}) — falling back to raw", polisher.error().text()));
    out::polish_failed(polisher.error().text());
    result.polish = PolishResult::Failure;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto raced = race_polisher_call(runtime, polisher->polisher, PolisherCall::Polish, transcript, run.polish_timeout);
  const auto ms = millis_since(start);
  // Stored before the outcome is looked at, so overruns and failures carry their time too.
  result.polish_ms = ms;
  if (std::holds_alternative<StageOverrun>(raced)) {
    const auto budget = as_ms(run.polish_timeout);
    out::line(fmt::format("⚠  polish exceeded {} ms budget — cancelled, using raw", budget));
    out::polish_failed(fmt::format("timeout ({} ms)", budget));
    result.polish = PolishResult::FallbackTimeout;
    log::warn("daemon.timing",
              "polish timed out — embedded worker keeps decoding on CPU until it finishes (no mid-inference cancel)",
              {{"stage", "polish"}});
    return;
  }
  if (const auto failure = stage_failure_text(raced)) {
    out::line(fmt::format("⚠  polish failed ({}) — falling back to raw", *failure));
    out::polish_failed(*failure);
    result.polish = PolishResult::Fallback;
    return;
  }
  take_polished(std::move(std::get<StageDone<PolishedTranscript>>(raced).value), polisher->label, ms, result);
}

}  // namespace

std::string_view telemetry_name(PolishResult result) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the PolishResult
  // enumerators, and a new enumerator needs its name at the same place.
  static constexpr std::string_view kNames[] = {"skipped",  "success",          "failure",
                                                "fallback", "fallback-timeout", "fallback-confabulation"};
  return kNames[static_cast<std::size_t>(result)];
}

// Coarser than telemetry_name: success and skipped keep their names, and every other result, such
// as failure or fallback-timeout, is given as "fallback".
std::string_view completion_name(PolishResult result) {
  if (result == PolishResult::Success || result == PolishResult::Skipped) return telemetry_name(result);
  return telemetry_name(PolishResult::Fallback);
}

PolishStageResult run_polish_stages(Runtime& runtime, const PolishStageInput& run, Transcript transcript) {
  const PolishTemplate& tmpl = run_template(run.settings.polish_template);
  // Polishing can be turned off in two ways, by the run itself or by choosing the no-polish
  // template; translation does not depend on either.
  const bool polishing = run.polish && tmpl.id != kNoPolishTemplateId;
  const auto polisher = polisher_for(run, tmpl, polishing);

  // Translation comes first, so that polishing works on the English text and pre_polish_text holds
  // the translation rather than the native words.
  if (run.settings.translate) transcript = translate(runtime, run, *polisher, std::move(transcript));

  PolishStageResult result;
  result.pre_polish_text = std::string(trim_unicode_space(transcript.text));
  // This is the fallback for every early return in the polish stage, and the final text when
  // polishing is off.
  result.final_text = result.pre_polish_text;
  if (polishing) polish(runtime, run, *polisher, transcript, result);
  return result;
}

}  // namespace korin::daemon
