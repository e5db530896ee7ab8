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

// One phrase stream, taken phrase by phrase in queue order.
class PhraseStream {
 public:
  explicit PhraseStream(PhraseWorker& w) : w_(w) {}

  void take(Phrase phrase) {
    // Dropped untranscribed once the run is fenced, or, when not final, once released.
    if (fenced() || (!phrase.is_final && w_.released->load())) {
      retry_audio_.clear();
      had_failure_ = true;
      return;
    }
    auto samples = join_retry_audio(std::move(phrase.samples));
    auto pass = transcribe(std::move(samples));
    if (!pass) return;
    std::string text(trim_unicode_space(pass->text));
    if (text.empty()) {
      out::evt::phrase_skipped();
      return;
    }
    // Polish.
    if (w_.polisher) text = polish_phrase(w_, *pass, std::move(text));
    // Spacing.
    if (!glue_next_) text.insert(0, " ");
    const bool trailing_space = ends_in_space(text);
    if (w_.emit_transcripts) out::final_transcript(std::string_view(text).substr(glue_next_ ? 0 : 1));
    if (fenced()) {
      had_failure_ = true;
      return;
    }
    if (!w_.injector) {
      glue_next_ = trailing_space;
      out::evt::phrase_pasted();
      return;
    }
    deliver(phrase.is_final, text, trailing_space);
  }

  // The end of the stream: whether it went through cleanly.
  bool finish() {
    bool clean = false;
    if (!retry_audio_.empty()) {
      if (!fenced()) {
        err_line(fmt::format("phrase transcribe failed after retry; dropping {} ms of unrecovered streaming audio",
                             retry_audio_.size() / kSttSamplesPerMs));
      }
      retry_audio_.clear();
    } else {
      clean = !had_failure_ && !fenced();
    }
    const bool given_up = !w_.end->reach();
    if (w_.clipboard_snapshot && !final_on_clipboard_ && untaken_.empty() && w_.injector) {
      if (given_up) {
        log::debug("inject", "streaming clipboard not restored: the session settled without waiting for its phrases");
      } else if (auto restored = w_.injector->restore_clipboard(std::move(w_.clipboard_snapshot)); !restored) {
        log::error("inject", fmt::format("streaming clipboard restore failed: {}", restored.error().text()));
      }
    }
    return clean;
  }

 private:
  bool fenced() const { return w_.fence.is_fenced(); }

  // The audio of failed phrases goes first, capped to its newest part.
  std::vector<float> join_retry_audio(std::vector<float> phrase) {
    if (retry_audio_.empty()) return phrase;
    std::vector<float> samples = std::move(retry_audio_);
    retry_audio_ = {};
    samples.insert(samples.end(), phrase.begin(), phrase.end());
    if (const auto dropped = cap_retry_audio(samples)) {
      err_line(fmt::format(
          "phrase transcribe retry buffer exceeded {} ms; dropping {} ms of oldest unrecovered streaming audio",
          kPhraseRetrySamples / kSttSamplesPerMs, dropped));
    }
    return samples;
  }

  // The pass; a failed one keeps its audio for the next phrase, unless the run is fenced.
  std::optional<Transcript> transcribe(std::vector<float> samples) {
    out::evt::phrase_transcribing();
    auto pass = stt::transcribe_phrase(*w_.engine, samples, w_.fence.stt_cancel);
    if (pass) {
      retry_audio_.clear();
      return std::move(*pass);
    }
    if (fenced()) {
      had_failure_ = true;
      return std::nullopt;
    }
    err_line(fmt::format("phrase transcribe failed: {}", pass.error().text()));
    out::evt::phrase_failed();
    retry_audio_ = std::move(samples);
    return std::nullopt;
  }

  // Types or pastes the phrase; the final one goes to the clipboard only.
  void deliver(bool is_final, const std::string& text, bool trailing_space) {
    const auto start = std::chrono::steady_clock::now();
    const auto mode = is_final ? inject::InjectMode::ClipboardOnly : w_.mode;
    // The final phrase joins the untaken ones on the clipboard.
    const std::string delivered = is_final ? untaken_.with(text) : text;
    auto injected = w_.injector->inject_cancellable(mode, delivered, false, w_.fence.inject_cancel);
    if (!injected) {
      had_failure_ = true;
      err_line(fmt::format("phrase inject failed (side_effect={}; retry={}): {}", "partial_or_unknown", "false",
                           injected.error().text()));
      out::evt::phrase_failed();
      if (inject::paste_not_taken(injected.error())) {
        // The injector left this phrase alone on the clipboard.
        const bool joined = !untaken_.empty();
        untaken_.add(text);
        if (joined) keep_untaken(w_, untaken_.text());
      }
      return;
    }
    if (!is_final && !untaken_.empty()) keep_untaken(w_, untaken_.text());
    if (is_final) {
      final_on_clipboard_ = true;
      err_line("focus could not be verified; final phrase copied to clipboard instead of injected");
      out::evt::phrase_preserved_clipboard();
      return;
    }
    const auto elapsed = millis_since(start);
    const auto budget = inject::inject_budget(mode, text, w_.inject_budget);
    if (budget.count() >= 0 && elapsed > static_cast<std::uint64_t>(budget.count())) {
      log::warn("daemon.timing", "phrase inject exceeded budget",
                {{"stage", "inject"},
                 {"elapsed_ms", std::to_string(elapsed)},
                 {"budget_ms", std::to_string(budget.count())}});
    }
    glue_next_ = trailing_space;
    out::evt::phrase_pasted();
  }

  PhraseWorker& w_;
  std::vector<float> retry_audio_;  // failed phrases' audio, tried again with the next phrase
  bool had_failure_ = false;        // a phrase failed or was dropped
  bool glue_next_ = true;           // the next phrase needs no leading space
  bool final_on_clipboard_ = false;
  Untaken untaken_;
};

}  // namespace

void phrase_worker_main(PhraseWorker w) {
  PhraseStream stream(w);
  // One phrase at a time until the queue closes.
  while (auto phrase = w.phrases.recv()) stream.take(std::move(*phrase));
  w.done.send(stream.finish());
}

}  // namespace korin::daemon
