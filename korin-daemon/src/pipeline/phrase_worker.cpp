#include "pipeline/phrase_worker.hpp"

#include <fmt/format.h>

#include "korin/core/log.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/text.hpp"
#include "pipeline/stage_budget.hpp"

namespace korin::daemon {

std::uint64_t cap_retry_audio(std::vector<float>& samples) {
  if (samples.size() <= kPhraseRetrySamples) return 0;
  const std::size_t excess = samples.size() - kPhraseRetrySamples;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(excess));
  return excess / kSttSamplesPerMs;
}

namespace {

bool ends_in_space(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  return !text.empty() && (trimmed.empty() || trimmed.data() + trimmed.size() != text.data() + text.size());
}

bool starts_with_space(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  return !text.empty() && (trimmed.empty() || trimmed.data() != text.data());
}

// The phrases no window took, as they are left on the clipboard for the user: each one there
// stays true to its failure message only while every later one joins it.
class Untaken {
 public:
  bool empty() const { return text_.empty(); }
  // With `phrase` after them, a blank between.
  std::string with(std::string_view phrase) const {
    if (text_.empty()) return std::string(phrase);
    return text_ + (starts_with_space(phrase) || ends_in_space(text_) ? "" : " ") + std::string(phrase);
  }
  void add(std::string_view phrase) { text_ = with(phrase); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Puts the phrases no window took back on the clipboard, after a delivery replaced them.
void keep_untaken(const PhraseWorker& w, const std::string& text) {
  if (auto kept = w.injector->inject(inject::InjectMode::ClipboardOnly, text, false); !kept) {
    log::error("inject", fmt::format("streaming clipboard restore failed: {}", kept.error().text()));
  }
}

// The polished text, or the raw one after the fallback line.
std::string polish_phrase(PhraseWorker& w, const Transcript& pass, std::string raw) {
  auto raced = race_polisher_call(*w.runtime, w.polisher->polisher, PolisherCall::Polish,
                                  Transcript{raw, pass.language, pass.duration}, w.polish_budget);
  if (std::holds_alternative<StageOverrun>(raced)) {
    err_line(fmt::format("phrase polish exceeded {} ms budget — using raw", w.polish_budget.count()));
    return raw;
  }
  if (const auto failure = stage_failure_text(raced)) {
    err_line(fmt::format("phrase polish failed ({}) — using raw", *failure));
    return raw;
  }
  std::string polished(trim_unicode_space(std::get<StageDone<PolishedTranscript>>(raced).value.polished));
  return polished.empty() ? raw : polished;
}

}  // namespace

void phrase_worker_main(PhraseWorker w) {
  std::vector<float> retry_audio;
  bool had_failure = false;
  bool glue_next = true;
  bool final_on_clipboard = false;
  Untaken untaken;
  const auto fenced = [&] { return w.fence.is_fenced(); };

  while (auto phrase = w.phrases.recv()) {
    if (fenced() || (!phrase->is_final && w.released->load())) {
      retry_audio.clear();
      had_failure = true;
      continue;
    }
    std::vector<float> samples;
    if (retry_audio.empty()) {
      samples = std::move(phrase->samples);
    } else {
      samples = std::move(retry_audio);
      retry_audio = {};
      samples.insert(samples.end(), phrase->samples.begin(), phrase->samples.end());
      if (const auto dropped = cap_retry_audio(samples)) {
        err_line(fmt::format(
            "phrase transcribe retry buffer exceeded 15000 ms; dropping {} ms of oldest unrecovered streaming audio",
            dropped));
      }
    }

    out::evt::phrase_transcribing();
    auto pass = stt::transcribe_phrase(*w.engine, samples, w.fence.stt_cancel);
    if (!pass) {
      if (fenced()) {
        had_failure = true;
        continue;
      }
      err_line(fmt::format("phrase transcribe failed: {}", pass.error().text()));
      out::evt::phrase_failed();
      retry_audio = std::move(samples);
      continue;
    }
    std::string text(trim_unicode_space(pass->text));
    if (text.empty()) {
      out::evt::phrase_skipped();
      continue;
    }
    if (w.polisher) text = polish_phrase(w, *pass, std::move(text));
    if (!glue_next) text.insert(0, " ");
    const bool trailing_space = ends_in_space(text);
    if (w.emit_transcripts) out::final_transcript(std::string_view(text).substr(glue_next ? 0 : 1));

    if (fenced()) {
      had_failure = true;
      continue;
    }
    if (!w.injector) {
      glue_next = trailing_space;
      out::evt::phrase_pasted();
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto mode = phrase->is_final ? inject::InjectMode::ClipboardOnly : w.mode;
    // The final phrase joins the untaken ones on the clipboard.
    const std::string delivered = phrase->is_final ? untaken.with(text) : text;
    auto injected = w.injector->inject_cancellable(mode, delivered, false, w.fence.inject_cancel);
    if (!injected) {
      had_failure = true;
      err_line(fmt::format("phrase inject failed (side_effect={}; retry={}): {}", "partial_or_unknown", "false",
                           injected.error().text()));
      out::evt::phrase_failed();
      if (inject::paste_not_taken(injected.error())) {
        // The injector left this phrase alone on the clipboard.
        const bool joined = !untaken.empty();
        untaken.add(text);
        if (joined) keep_untaken(w, untaken.text());
      }
      continue;
    }
    if (!phrase->is_final && !untaken.empty()) keep_untaken(w, untaken.text());
    if (phrase->is_final) {
      final_on_clipboard = true;
      err_line("focus could not be verified; final phrase copied to clipboard instead of injected");
      out::evt::phrase_preserved_clipboard();
      continue;
    }
    const auto elapsed = millis_since(start);
    const auto budget = inject::inject_budget(mode, text, w.inject_budget);
    if (budget.count() >= 0 && elapsed > static_cast<std::uint64_t>(budget.count())) {
      log::warn("daemon.timing", "phrase inject exceeded budget",
                {{"stage", "inject"},
                 {"elapsed_ms", std::to_string(elapsed)},
                 {"budget_ms", std::to_string(budget.count())}});
    }
    glue_next = trailing_space;
    out::evt::phrase_pasted();
  }

  bool clean = false;
  if (!retry_audio.empty()) {
    if (!fenced()) {
      err_line(fmt::format("phrase transcribe failed after retry; dropping {} ms of unrecovered streaming audio",
                           retry_audio.size() / kSttSamplesPerMs));
    }
    retry_audio.clear();
  } else {
    clean = !had_failure && !fenced();
  }
  if (w.clipboard_snapshot && !final_on_clipboard && untaken.empty() && w.injector) {
    if (auto restored = w.injector->restore_clipboard(std::move(w.clipboard_snapshot)); !restored) {
      log::error("inject", fmt::format("streaming clipboard restore failed: {}", restored.error().text()));
    }
  }
  w.done.send(clean);
}

}  // namespace korin::daemon
