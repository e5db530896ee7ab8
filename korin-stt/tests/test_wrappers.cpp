// The phrase and partial wrappers over a scripted engine: which passes and resets happen,
// what is returned and what is logged.
#include <gtest/gtest.h>

#include <deque>

#include "korin/stt/engine.hpp"
#include "stt_test_support.hpp"

namespace korin::stt {
namespace {

using test::LogCapture;

PipelineError inference() { return PipelineError::stt("inference", "failed to encode"); }
PipelineError cancelled() { return PipelineError::stt("cancelled", "transcribe cancelled mid-pass"); }
PipelineError no_state() { return PipelineError::stt("create_state", "failed to create a new whisper context"); }
// Leaves language and duration at their empty values, since these tests compare the text alone.
Transcript text(std::string t) { return Transcript{std::move(t), std::nullopt, {}}; }

// Plays an engine without a model: each pass or reset takes the next prepared answer from its
// queue, and the calls are noted in order. The wrappers under test thus run their own logic
// against known successes and failures.
class ScriptedEngine final : public Transcriber {
 public:
  std::deque<PipelineResult<Transcript>> passes;
  std::deque<PipelineResult<void>> resets;
  std::vector<std::string> calls;

  const SttConfig& config() const override { return config_; }
  PipelineResult<Transcript> transcribe(std::span<const float>, const CancelFlag&, TranscribeMode mode) override {
    // Noted before the answer is taken, with the mode in the text, so the list shows both the
    // order of passes and resets and the state each one was aimed at.
    calls.push_back(fmt::format("pass {}", mode_name(mode)));
    // Taking the front of an empty queue is undefined, so a case must prepare an answer for each
    // pass it expects.
    auto r = std::move(passes.front());
    passes.pop_front();
    return r;
  }
  PipelineResult<void> reset_state_locked(TranscribeMode mode) override {
    calls.push_back(fmt::format("reset {}", mode_name(mode)));
    // Unlike passes, resets need no preparation: an empty queue means the reset succeeds.
    if (resets.empty()) return {};
    auto r = std::move(resets.front());
    resets.pop_front();
    return r;
  }
  PipelineResult<std::optional<Transcript>> transcribe_native_preview(std::span<const float>,
                                                                      const CancelFlag&) override {
    // Gives the answer of a skipped turn and notes nothing in calls.
    return std::optional<Transcript>();
  }
  PipelineResult<std::shared_ptr<Transcriber>> load_fresh() const override {
    return std::unexpected(PipelineError::stt("model_load", "not scripted"));
  }

 private:
  SttConfig config_;
};

using Calls = std::vector<std::string>;
// The scripted engine ignores the samples, so their values do not affect the outcome.
const std::vector<float> kAudio(16000, 0.1f);

TEST(TranscribePhrase, RetriesOnceAfterAResetUnlessCancelled) {
  // Each case lists the answers the engine gives and what must follow from them: the exact calls,
  // the result and the log lines. When the reset fails, one pass is prepared and expected, because
  // no retry may run on a state that was not renewed.
  struct Case {
    const char* name;
    std::vector<PipelineResult<Transcript>> passes;
    std::vector<PipelineResult<void>> resets;
    Calls calls;
    std::string result;  // text, or the error's stage
    std::vector<std::string> logged;
  } cases[] = {
      {"first pass succeeds", {text("one")}, {}, {"pass phrase"}, "one", {}},
      {"cancellation is not retried", {std::unexpected(cancelled())}, {}, {"pass phrase"}, "cancelled", {}},
      {"retry recovers",
       {std::unexpected(inference()), text("two")},
       {},
       {"pass phrase", "reset phrase", "pass phrase"},
       "two",
       {"DEBUG stt: phrase transcribe failed on first attempt, resetting state and retrying: stt error in "
        "`inference`: failed to encode",
        "DEBUG stt: phrase transcribe recovered after state reset"}},
      {"retry fails too",
       {std::unexpected(inference()), std::unexpected(PipelineError::stt("full_get_segment_text", "bad"))},
       {},
       {"pass phrase", "reset phrase", "pass phrase"},
       "full_get_segment_text",
       {" WARN stt: phrase transcribe retry failed after state reset: stt error in `full_get_segment_text`: bad"}},
      {"reset fails: its error wins",
       {std::unexpected(inference())},
       {std::unexpected(no_state())},
       {"pass phrase", "reset phrase"},
       "create_state",
       {}},
  };
  for (auto& c : cases) {
    // A new engine per case, so neither notes nor unused answers pass from one case to the next.
    ScriptedEngine engine;
    engine.passes.assign(c.passes.begin(), c.passes.end());
    engine.resets.assign(c.resets.begin(), c.resets.end());
    LogCapture capture;
    auto r = transcribe_phrase(engine, kAudio, nullptr);
    const std::string logged = capture.text();
    EXPECT_EQ(engine.calls, c.calls) << c.name;
    // One string covers both outcomes: the text of a success or the stage of an error.
    EXPECT_EQ(r ? r->text : std::string(r.error().stage), c.result) << c.name;
    // Each listed line must appear somewhere in the log. Further lines are allowed, so a case with
    // an empty list checks nothing about logging.
    for (const auto& line : c.logged) EXPECT_NE(logged.find(line), std::string::npos) << c.name << "\n" << logged;
  }
}

TEST(TranscribePartial, ResetsThePreviewStateWhateverThePassGave) {
  // The six cases pair each end of a pass (success, cancellation, failure) with a reset that works
  // and one that fails.
  struct Case {
    const char* name;
    PipelineResult<Transcript> pass;
    PipelineResult<void> reset;
    std::string result;
    std::string logged;  // empty: nothing at WARN
  } cases[] = {
      {"success", text("ok"), {}, "ok", ""},
      {"success, reset fails", text("ok"), std::unexpected(no_state()), "ok",
       " WARN stt: partial transcribe succeeded but whisper state reset failed: stt error in `create_state`"},
      {"cancelled", std::unexpected(cancelled()), {}, "cancelled", ""},
      {"cancelled, reset fails", std::unexpected(cancelled()), std::unexpected(no_state()), "cancelled",
       " WARN stt: partial transcribe was cancelled but whisper state reset failed: stt error in `create_state`"},
      {"failure",
       std::unexpected(inference()),
       {},
       "inference",
       " WARN stt: partial transcribe failed; resetting whisper state before next pass: stt error in `inference`"},
      {"failure, reset fails", std::unexpected(inference()), std::unexpected(no_state()), "create_state",
       " WARN stt: partial transcribe failed; resetting whisper state before next pass: stt error in `inference`"},
  };
  for (auto& c : cases) {
    ScriptedEngine engine;
    engine.passes.push_back(c.pass);
    engine.resets.push_back(c.reset);
    // Captures from WARN upwards, so the exact checks below are not disturbed by debug lines.
    LogCapture capture("warn");
    auto r = transcribe_partial(engine, kAudio, nullptr);
    const std::string logged = capture.text();
    // The calls are the same in every case: one pass, then one reset, and no retry as in the
    // phrase wrapper.
    EXPECT_EQ(engine.calls, (Calls{"pass preview", "reset preview"})) << c.name;
    // A success or a cancellation keeps its result even if the reset fails. After a failed pass,
    // the error of a failed reset replaces that of the pass.
    EXPECT_EQ(r ? r->text : std::string(r.error().stage), c.result) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << "\n" << logged;
      // Exactly one warning, also when pass and reset both fail. That warning names the pass
      // error, and the reset error reaches the caller as the result.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.name << "\n" << logged;
    }
  }
}

}  // namespace
}  // namespace korin::stt
