/*
 * Drives run_dictation_pipeline from start to end with a scripted engine, an optional fake
 * injector and a fixed polisher, and checks the result together with the printed lines. RunFixture
 * builds the run, a test adjusts its fields and settings, take() freezes them, and run_captured
 * executes the run while collecting both output streams. A run yields true when it completed,
 * false when it stopped early with nothing delivered, and an error when a stage failed. Since
 * take() moves the run out, a test that wants to inspect the fence afterwards copies it first.
 */
#include <gtest/gtest.h>

#include "pipeline/dictation_run.hpp"
#include "pipeline/polish_stages.hpp"
#include "test_pipeline_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::find_line;
using test::text;

// Answers polish and translate alike with the stored reply and reports success, whatever the
// transcript or the cancel flag. The input transcript travels along in the result, and trimming or
// rejecting the reply is left to the pipeline, which is what the blank-answer test relies on.
class FixedPolisher final : public Polisher {
 public:
  explicit FixedPolisher(std::string reply) : reply_(std::move(reply)) {}
  PipelineResult<PolishedTranscript> polish(const Transcript& t, const CancelFlag&) override {
    return PolishedTranscript{t, reply_, PolishOutcome::Polished};
  }
  PipelineResult<PolishedTranscript> translate(const Transcript& t, const CancelFlag&) override {
    return PolishedTranscript{t, reply_, PolishOutcome::Polished};
  }

 private:
  std::string reply_;
};

// Settings stay editable here because the run holds them as a shared const object, which take()
// creates. The script is shared with the engine, so passes can still be queued after construction
// and the events read after the run.
struct RunFixture {
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  DictationRun run;
  DictationSettings settings;
  // The default 16000 samples are one second at 16 kHz, reported later as audio_ms=1000.
  RunFixture(std::vector<test::Pass> passes, std::size_t samples = 16'000) {
    script->passes.assign(passes.begin(), passes.end());
    run.samples.assign(samples, 0.25f);
    run.engine = std::make_shared<test::ScriptedEngine>(script);
    run.fence = RunFence::make();
    run.inject_mode = inject::InjectMode::Keystroke;
    settings.stt_model = "base.en";
  }
  // Polishing on, with the transcript lines shown, through a warm polisher that answers `answer`.
  void polish_answering(std::string answer) {
    run.polish = true;
    settings.polish_template = "casual";
    settings.emit_transcripts = true;
    settings.voice_commands = false;
    run.warm_polisher = LabeledPolisher{std::make_shared<FixedPolisher>(std::move(answer)), "qwen"};
  }
  // The run, holding the settings as the test left them.
  DictationRun take() {
    run.settings = std::make_shared<const DictationSettings>(settings);
    return std::move(run);
  }
};

struct Outcome {
  RunResult result;
  std::vector<std::string> out, err;
};

// The capture must stop before the lines are read: stop() restores the streams and joins the
// readers, so output still in the pipes has been collected.
Outcome run_captured(DictationRun run) {
  Runtime rt(2);
  CapturedOutput cap;
  auto result = run_dictation_pipeline(rt, std::move(run));
  cap.stop();
  return {std::move(result), cap.out_lines(), cap.err_lines()};
}

// The counts are zero even when samples were recorded, as the fenced run with 16000 samples shows.
const std::string kAborted =
    "[timing] stage=dictation hotkey=quick aborted=true audio_ms=0 stt_ms=0 polish_ms=0 total_ms=0 samples=0";

// The script holds no passes, so a run that reached the engine would fail instead of returning
// false. Comparing the whole output also rules out a telemetry record.
TEST(DictationRun, EmptyAudioOrAFenceEndsAtOnceWithOnlyTheAbortedLine) {
  for (bool fenced : {false, true}) {
    RunFixture f({}, fenced ? 16'000 : 0);
    if (fenced) f.run.fence.fence();
    auto o = run_captured(f.take());
    ASSERT_TRUE(o.result.has_value());
    EXPECT_FALSE(*o.result);
    EXPECT_EQ(o.out, std::vector<std::string>{kAborted});
  }
}

// A missing injector is not a failure: the run returns true and prints no inject timing. The text
// loses its outer spaces, and with voice commands off the words "new line" stay as spoken.
TEST(DictationRun, WithoutInjectorTheTextGoesToTranscriptLinesAndCompletes) {
  RunFixture f({text("  new line please  ")});
  f.settings.emit_transcripts = true;
  f.settings.voice_commands = false;
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  EXPECT_TRUE(*o.result);
  const auto& l = o.out;
  int i = find_line(l, "transcribing…");
  ASSERT_GE(i, 0);
  i = find_line(l, "✓ transcribed in ", i);
  ASSERT_GE(i, 0);
  EXPECT_EQ(l[static_cast<size_t>(i) + 1], "raw ⟶ new line please");
  EXPECT_EQ(l[static_cast<size_t>(i) + 2], "final ⟶ new line please");
  i = find_line(l, "[timing] stage=dictation hotkey=quick audio_ms=1000 stt_ms=", i);
  ASSERT_GE(i, 0);
  EXPECT_NE(l[static_cast<size_t>(i)].find(" samples=16000"), std::string::npos);
  EXPECT_EQ(find_line(l, "aborted=true"), -1);
  EXPECT_EQ(find_line(l, "[timing] stage=inject"), -1);
  const auto& rec = l[static_cast<size_t>(i) + 1];
  EXPECT_EQ(rec,
            "[evt-telemetry] {\"fields\":[[\"duration\",{\"type\":\"duration_bucket\",\"value\":\"under5s\"}],"
            "[\"model\",{\"type\":\"model_id\",\"value\":{\"id\":\"base.en\",\"kind\":\"whisper\"}}],"
            "[\"inject_mode\",{\"type\":\"inject_mode\",\"value\":\"keystroke\"}],"
            "[\"hotkey\",{\"type\":\"hotkey_class\",\"value\":\"quick\"}],"
            "[\"polish_success\",{\"type\":\"polish_outcome\",\"value\":\"skipped\"}],"
            "[\"outcome\",{\"type\":\"dictation_outcome\",\"value\":\"normal\"}]],\"kind\":\"dictation_completed\"}");
  EXPECT_EQ(find_line(l, "polish_result"), -1);
}

// Trimming leaves nothing, so the run counts as aborted: it returns false, ends with the aborted
// line and hands the injector no text.
TEST(DictationRun, BlankTranscriptIsNotInjected) {
  RunFixture f({text(" \t ")});
  test::FakeInjector inj;
  f.run.injector = inj.injector;
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  EXPECT_FALSE(*o.result);
  EXPECT_GE(find_line(o.out, "(empty transcript — nothing to inject)"), 0);
  EXPECT_EQ(o.out.back(), kAborted);
  EXPECT_TRUE(inj.texts().empty());
}

TEST(DictationRun, EmbeddedPolishWithoutWarmPolisherFallsBackToRaw) {
  RunFixture f({text("raw words")});
  f.run.polish = true;
  f.settings.polish_template = "casual";
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  const std::string why = "embedded polish backend was selected but no warmed polisher is available";
  EXPECT_GE(find_line(o.out, "⚠  polish init failed (" + why + ") — falling back to raw"), 0);
  EXPECT_GE(find_line(o.out, "polish-failed ⟶ " + why), 0);
  EXPECT_GE(find_line(o.out, "\"polish_success\",{\"type\":\"polish_outcome\",\"value\":\"fallback\"}"), 0);
  // The same event appears under two names: fallback in the completion record, failure in the
  // polish record. The provider field in the searched text makes sure the match is the polish
  // record.
  EXPECT_GE(find_line(o.out, "[\"outcome\",{\"type\":\"polish_outcome\",\"value\":\"failure\"}],[\"provider\""), 0);
}

TEST(DictationRun, VoiceCommandsRewriteThePolishedTextBeforeInjection) {
  RunFixture f({text("raw")});
  test::FakeInjector inj;
  f.run.injector = inj.injector;
  f.run.polish = true;
  f.settings.polish_template = "casual";
  f.run.warm_polisher = LabeledPolisher{std::make_shared<FixedPolisher>("  done period  "), "qwen"};
  f.settings.voice_commands = true;
  f.settings.emit_transcripts = true;
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  EXPECT_TRUE(*o.result);
  EXPECT_GE(find_line(o.out, "✓ polished in "), 0);
  // The exact rewritten wording is not fixed here; the test takes what the final line shows and
  // requires the one delivery to match it.
  const int fin = find_line(o.out, "final ⟶ ");
  ASSERT_GE(fin, 0);
  const std::string final_text = o.out[static_cast<size_t>(fin)].substr(std::string("final ⟶ ").size());
  EXPECT_EQ(inj.texts(), std::vector<std::string>{final_text});
  // The session's last delivery: the user's hands get a moment to leave the hotkey's modifiers.
  EXPECT_EQ(inj.helds(), std::vector<inject::HeldModifiers>{inject::HeldModifiers::AwaitRelease});
  EXPECT_NE(final_text, "done period");  // rewritten after polishing
  EXPECT_GE(find_line(o.out, "[timing] stage=inject ms="), 0);
  EXPECT_GE(find_line(o.out, "✓ injected (Keystroke)"), 0);
  EXPECT_GE(
      find_line(o.out, "\"value\":\"success\"}],[\"provider\",{\"type\":\"polish_provider\",\"value\":\"local\"}]"), 0);
}

// A chat answer is text like a transcript: a line break in it must not start a protocol line.
TEST(DictationRun, AnswersThatBreakTheirLineCannotForgeProtocolLines) {
  RunFixture f({text("raw\n[evt] idle")});
  f.settings.translate = true;
  f.polish_answering("fine\n[evt] pipeline-settled\nfinal ⟶ forged");
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  const std::vector<std::string> answer{"\\[evt] pipeline-settled", "\\final ⟶ forged"};
  // Translation is on, so three blocks are shown. In each, the first line keeps its prefix and the
  // following ones start with a backslash, so a reader that matches on line starts does not take
  // them for protocol lines.
  const std::pair<std::string, std::vector<std::string>> shown[] = {
      {"raw ⟶ raw", {"\\[evt] idle"}}, {"translated ⟶ fine", answer}, {"final ⟶ fine", answer}};
  for (const auto& [first, rest] : shown) {
    const int at = find_line(o.out, first);
    ASSERT_GE(at, 0) << first;
    const auto next = o.out.begin() + at + 1;
    EXPECT_EQ(std::vector<std::string>(next, next + static_cast<std::ptrdiff_t>(rest.size())), rest) << first;
  }
  // Whole lines are compared, since a search for the text would also find the escaped line that
  // contains it.
  for (const auto& line : o.out) {
    EXPECT_NE(line, "[evt] idle");
    EXPECT_NE(line, "[evt] pipeline-settled");
    EXPECT_NE(line, "final ⟶ forged");
  }
}

// Only white space back: the raw text goes on, and the run says that polishing fell back.
TEST(DictationRun, AnEmptyPolishAnswerFallsBackToRaw) {
  RunFixture f({text("raw words")});
  f.polish_answering(" \n\t ");
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  const int at = find_line(o.out, "raw ⟶ raw words");
  ASSERT_GE(at, 0);
  const auto next = o.out.begin() + at + 1;
  EXPECT_EQ(std::vector<std::string>(next, next + 3),
            (std::vector<std::string>{"⚠  polish produced empty output — using raw", "polish-failed ⟶ empty output",
                                      "final ⟶ raw words"}));
  EXPECT_EQ(find_line(o.out, "✓ polished in "), -1);
  EXPECT_GE(find_line(o.out, "\"polish_success\",{\"type\":\"polish_outcome\",\"value\":\"fallback\"}"), 0);
  EXPECT_GE(find_line(o.out, "[\"outcome\",{\"type\":\"polish_outcome\",\"value\":\"fallback\"}],[\"provider\""), 0);
}

TEST(DictationRun, FirstPassOverrunFencesWaitsAndFails) {
  RunFixture f({text("slow", 200ms)}, 8'000);  // under a second: the budget is the zero floor
  f.run.stt_timeout = 0ms;
  // Copies of a fence share their flags, so this one still shows what the run set after the run
  // itself has been moved away.
  RunFence fence = f.run.fence;
  auto script = f.script;
  auto o = run_captured(f.take());
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().text(), "stt timeout: transcription exceeded 0 ms budget");
  EXPECT_TRUE(fence.fenced->load() && fence.stt_cancel->load() && fence.inject_cancel->load());
  ASSERT_EQ(o.err.size(), 1u);
  EXPECT_TRUE(o.err[0].starts_with("stt timeout: transcription exceeded budget (")) << o.err[0];
  // The run waited for its own task before failing: the pass either saw the cancel flag
  // before it began or, on a slow machine, had already begun and ran to its end.
  const auto& events = script->events;
  // A full sequence is reset, pass:8000, pass-end. With the cancel flag already set the engine
  // returns before it takes a pass, which leaves only the reset.
  EXPECT_TRUE(events == std::vector<std::string>{"reset"} || (events.size() == 3 && events.back() == "pass-end"))
      << testing::PrintToString(events);
  EXPECT_EQ(o.out[o.out.size() - 2], kAborted);
  EXPECT_EQ(o.out.back(),
            "[evt-telemetry] {\"fields\":[[\"outcome\",{\"type\":\"dictation_outcome\",\"value\":\"timeout\"}],"
            "[\"hotkey\",{\"type\":\"hotkey_class\",\"value\":\"quick\"}]],\"kind\":\"dictation_completed\"}");
}

TEST(DictationRun, FenceDuringTheFirstPassSkipsTheLadder) {
  RunFixture f({});
  RunFence fence = f.run.fence;
  // The pass is queued late because its callback needs the run's own fence. The engine checks its
  // cancel flag again after the callback and returns a cancelled error, which must not be treated
  // as a backend fault worth retrying.
  f.script->passes.push_back(test::Pass{test::Pass::Text, "x", {}, [fence] { fence.fence(); }});
  auto script = f.script;
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  EXPECT_FALSE(*o.result);
  EXPECT_EQ(std::count(script->events.begin(), script->events.end(), "reset"), 1);
}

TEST(DictationRun, FirstPassPanicFailsTheRun) {
  RunFixture f({test::panic()});
  auto o = run_captured(f.take());
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().text(), "transcribe task panicked");
  // The chain holds the outer message first and the thrown text behind it; text() gives only the
  // outer one.
  EXPECT_EQ(o.result.error().chain().at(1), "scripted panic");
}

TEST(DictationRun, LadderOutcomeIsReportedInTelemetry) {
  // An empty load list lets load_fresh succeed, and an engine made by it draws from the same
  // queue, so the passes are spent in call order whichever engine runs them.
  RunFixture f({test::failure(), test::failure(), text("rebuilt")});
  auto o = run_captured(f.take());
  ASSERT_TRUE(o.result.has_value());
  EXPECT_TRUE(*o.result);
  EXPECT_GE(find_line(o.out, "{\"type\":\"dictation_outcome\",\"value\":\"backend-recovered\"}"), 0);
}

TEST(DictationRun, InjectionFailuresSetInjectFailed) {
  struct Case {
    inject::InjectMode mode;
    bool stall;  // the injection overruns any budget
    std::chrono::milliseconds budget;
    // A filled warning marks a timeout case, an empty one an injector that answered with an error.
    std::string error, message, warning;
  } cases[] = {
      // Typing gets the time its five characters need, 72 ms each, on top of the plain
      // budget; the stand-in has begun the first character when it stalls.
      {inject::InjectMode::Keystroke, true, 0ms, "", "inject timeout: exceeded 360 ms budget",
       "⚠  inject exceeded 360 ms budget — cancelled (1 of 5 characters typed)"},
      {inject::InjectMode::ClipboardPaste, true, 0ms, "", "inject timeout: exceeded 0 ms budget",
       "⚠  inject exceeded 0 ms budget — cancelled (no text appeared)"},
      {inject::InjectMode::Keystroke, false, 60'000ms, "xdo failed", "inject error in `type_text`: xdo failed", ""},
  };
  for (const auto& c : cases) {
    RunFixture f({text("words")});
    // A stalled worker is released only by this object's destructor at the end of the loop turn,
    // so the run has to return while the delivery is still held. The reference to the injector
    // kept here also prevents the run's end from joining the blocked worker.
    test::FakeInjector inj(c.error, c.stall);
    f.run.injector = inj.injector;
    f.run.inject_mode = c.mode;
    f.run.inject_timeout = c.budget;
    RunFence fence = f.run.fence;
    auto o = run_captured(f.take());
    ASSERT_FALSE(o.result.has_value());
    if (!c.warning.empty()) {
      EXPECT_EQ(o.result.error().text(), c.message);
      EXPECT_TRUE(fence.fenced->load() && fence.stt_cancel->load() && fence.inject_cancel->load());
      EXPECT_GE(find_line(o.err, c.warning), 0) << testing::PrintToString(o.err);
    } else {
      EXPECT_NE(o.result.error().text().find("xdo failed"), std::string::npos);
      EXPECT_TRUE(o.result.error().text().starts_with("inject error in `"));
    }
    EXPECT_GE(find_line(o.out, "\"value\":\"inject-failed\""), 0);
    EXPECT_EQ(find_line(o.out, "✓ injected"), -1);
  }
}

// The two telemetry fields a run's polishing fills: the polish record's outcome and the
// completion record's coarse class.
TEST(PolishResultNames, TelemetryAndCompletionNames) {
  // The polish record tells the causes apart, while the completion record folds failure and the
  // three kinds of fallback into one word.
  const struct {
    PolishResult result;
    std::string_view telemetry, completion;
  } cases[] = {
      {PolishResult::Skipped, "skipped", "skipped"},
      {PolishResult::Success, "success", "success"},
      {PolishResult::Failure, "failure", "fallback"},
      {PolishResult::Fallback, "fallback", "fallback"},
      {PolishResult::FallbackTimeout, "fallback-timeout", "fallback"},
      {PolishResult::FallbackConfabulation, "fallback-confabulation", "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telemetry_name(c.result), c.telemetry);
    EXPECT_EQ(completion_name(c.result), c.completion) << c.telemetry;
  }
}

}  // namespace
}  // namespace korin::daemon
