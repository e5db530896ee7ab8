/*
 * Checks how streamed speech is cut into phrases, queued, transcribed, optionally polished and
 * delivered. The cutter picks the window to cut on, queue_phrase moves the samples past an offset
 * into a channel, and the worker takes phrases off that channel until it closes. The detector and
 * worker loops run on the test's own thread, so their input has to be queued, and the stop sent or
 * the sender dropped, before or as they start. Results are judged by captured output lines, the
 * commands an injector recorded, and a final report that says whether the stream was clean.
 */
#include <gtest/gtest.h>

#include <latch>

// g++ 12 warns about members left out of designated initialisers; the cases rely on defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pipeline/phrase_detector.hpp"
#include "pipeline/phrase_worker.hpp"
#include "test_pipeline_support.hpp"
#include "test_streaming_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;

// Windows as a string: 'S' speech, '_' silence; the indices where a cut happens.
struct CutterCase {
  const char* windows;
  // Zero-based window positions. In "SS____S____" speech ends at 1, so the silent windows 2 to 5
  // give a cut at 5, and after speech at 6 the silent windows 7 to 10 give one at 10.
  std::vector<int> cuts;
};

TEST(PhraseCutter, CutsOnTheFourthSilentWindowAfterSpeech) {
  const std::vector<CutterCase> table{
      {"S___S___", {}},          // three silent windows never cut
      {"S____", {4}},            // the fourth does
      {"________", {}},          // silence alone never cuts
      {"S__________", {4}},      // one cut per phrase, then waiting for speech again
      {"SS____S____", {5, 10}},  // two phrases
      {"S___S____", {8}},        // speech resets the count
      {"____S____", {8}},        // leading silence belongs to the first phrase
  };
  for (const auto& c : table) {
    // A new cutter for each row keeps speech and silence counts from carrying over.
    PhraseCutter cutter;
    std::vector<int> cuts;
    for (int i = 0; c.windows[i]; ++i) {
      if (cutter.on_window(c.windows[i] == 'S')) cuts.push_back(i);
    }
    EXPECT_EQ(cuts, c.cuts) << c.windows;
  }
}

TEST(QueuePhrase, QueuesFromFourThousandSamplesAndKeepsShorterPieces) {
  struct Case {
    std::size_t captured;
    // Where the audio not yet queued begins; queue_phrase moves it forward only when it sends.
    std::uint64_t offset;
    bool sent;
    std::uint64_t offset_after;
  };
  // The limit applies to what lies past the offset: 10,000 - 6,001 = 3,999 samples stay behind,
  // while 10,000 - 6,000 = 4,000 are sent and the offset moves to 10,000. With 2,000 captured and
  // an offset of 5,000 an unsigned subtraction would wrap to a huge length, so that row expects
  // nothing sent and the offset unchanged.
  const std::vector<Case> table{
      {3'999, 0, false, 0},          {4'000, 0, true, 4'000},      {10'000, 6'001, false, 6'001},
      {10'000, 6'000, true, 10'000}, {2'000, 5'000, false, 5'000},  // an offset past the end holds nothing
  };
  for (const auto& c : table) {
    CapturedOutput out;
    test::FakeBuffer capture(c.captured);
    auto [tx, rx] = channel<Phrase>();
    std::uint64_t offset = c.offset;
    // True even for rows that send nothing: the result says whether the queue is still open, not
    // whether a phrase went out.
    EXPECT_TRUE(queue_phrase(capture.gate, tx, offset, true));
    EXPECT_EQ(offset, c.offset_after) << c.captured << "@" << c.offset;
    // The sender is still alive here, so a blocking receive would hang on the rows that queue
    // nothing.
    auto phrase = rx.try_recv();
    ASSERT_EQ(phrase.has_value(), c.sent) << c.captured << "@" << c.offset;
    if (phrase) {
      EXPECT_TRUE(phrase->is_final);
      EXPECT_EQ(phrase->samples.size(), c.captured - c.offset);
    }
    out.stop();
    EXPECT_EQ(test::count_lines(out.out_lines(), "[evt] phrase-queued"), c.sent ? 1 : 0);
  }
}

TEST(QueuePhrase, ReportsAClosedQueue) {
  // Above the 4,000-sample minimum, so a send is really attempted.
  test::FakeBuffer capture(5'000);
  auto [tx, rx] = channel<Phrase>();
  // Assigning an empty receiver destroys the real one, which closes the channel from the reading
  // side.
  rx = {};
  std::uint64_t offset = 0;
  EXPECT_FALSE(queue_phrase(capture.gate, tx, offset, false));
}

TEST(PhraseVad, StopMakesTheFinalCutAndClosesTheQueue) {
  // One length on each side of kMinPhraseSamples.
  for (std::size_t captured : {3'000u, 5'000u}) {
    test::FakeBuffer capture(captured, 0.0f);
    auto [stop_tx, stop_rx] = channel<StopMessage>();
    auto [tx, rx] = channel<Phrase>();
    // The stop is already waiting when the detector starts, so phrase_vad_main can run on this
    // thread and return.
    stop_tx.send({});
    // The only sender moves into the detector and goes away with it. That is why the receives
    // below can block: they get a phrase or see the closed queue.
    phrase_vad_main(PhraseDetector{capture.gate, std::move(stop_rx), std::move(tx), 1ms});
    auto phrase = rx.recv();
    if (captured < kMinPhraseSamples) {
      EXPECT_FALSE(phrase) << "a remainder under 0.25 s is dropped";
    } else {
      ASSERT_TRUE(phrase);
      EXPECT_TRUE(phrase->is_final);
      EXPECT_EQ(phrase->samples.size(), captured);
      EXPECT_FALSE(rx.recv()) << "the queue closes after the final cut";
    }
  }
}

TEST(PhraseRetryAudio, KeepsTheNewestFifteenSeconds) {
  std::vector<float> samples(300'000);
  // Marks the newest sample, so the check below shows that trimming takes the oldest audio from
  // the front.
  samples.back() = 1.0f;
  // The result is the dropped length in milliseconds: 300,000 - 240,000 = 60,000 samples, which at
  // 16 samples per millisecond is 3,750.
  EXPECT_EQ(cap_retry_audio(samples), 3'750u);
  EXPECT_EQ(samples.size(), kPhraseRetrySamples);
  EXPECT_EQ(samples.back(), 1.0f);
  // Audio of exactly the limit is not trimmed.
  std::vector<float> fits(kPhraseRetrySamples);
  EXPECT_EQ(cap_retry_audio(fits), 0u);
}

// A polisher that answers from a table or blocks until released.
class FakePolisher final : public Polisher {
 public:
  std::optional<std::string> answer;         // none: an error
  std::shared_ptr<std::latch> hold;          // blocks the call until counted down
  std::latch ended{1};                       // counted down as the first call returns
  std::atomic<bool> ended_abandoned{false};  // whether the caller had given up on it by then
  PipelineResult<PolishedTranscript> polish(const Transcript& t, const CancelFlag& abandoned) override {
    if (hold) hold->wait();
    // Read after the wait on hold, so it shows whether the caller gave up while the call was
    // blocked. It is stored before ended is counted down, so a test that waits on ended sees the
    // final value.
    ended_abandoned = cancel_requested(abandoned);
    // ended starts at one and counting a latch below zero is undefined, so later calls are meant
    // to skip the count.
    if (!ended.try_wait()) ended.count_down();
    if (!answer) return std::unexpected(PipelineError::polish("chat", "scripted refusal"));
    return PolishedTranscript{t, *answer, PolishOutcome::Polished};
  }
  // Takes the same path as polish, so the scripted answer, the hold and the latch apply to both.
  PipelineResult<PolishedTranscript> translate(const Transcript& t, const CancelFlag& abandoned) override {
    return polish(t, abandoned);
  }
};

struct QueuedPhrase {
  bool is_final;
  std::size_t samples;
};

// With this answer the worker keeps the phrase for the clipboard and puts it back after later
// pastes. After "clipboard set: refused" it does not keep the phrase.
constexpr const char* kNotTaken =
    "paste: the focused window had not taken the paste within 1 s; the text is on the clipboard";
// The line the worker writes to standard error for kNotTaken, with the same text after the "inject
// error" prefix.
constexpr const char* kNotTakenLine =
    "phrase inject failed (side_effect=partial_or_unknown; retry=false): inject error in `worker`: paste: the focused "
    "window had not taken the paste within 1 s; the text is on the clipboard";

// One scripted stream: first what the worker is given, then what it must print, send to the
// injector and report. Defaults let a row name only what differs.
struct WorkerCase {
  const char* name;
  std::vector<QueuedPhrase> phrases;
  // Answers of the speech engine in order, one per pass. A failing phrase uses two, because the
  // worker tries the same audio again before it prints phrase-failed.
  std::vector<test::Pass> passes;
  bool injector = true;
  std::string inject_error;
  // Clipboard writes use up answers as well as pastes. With {kNotTaken, "", "", kNotTaken, ""} the
  // paste of "one" is not taken, "two" is pasted, "one" goes back on the clipboard, the paste of
  // "three" is not taken, and "one three" is written. The final write is past the list and
  // succeeds.
  std::vector<std::string> inject_results;  // the first deliveries' answers (empty: success)
  // The clipboard text saved before the stream. The worker restores it at the end unless a final
  // phrase or an untaken one has been left on the clipboard, since restoring would cover that
  // text.
  std::optional<std::string> snapshot;
  // Set before the worker starts. Phrases that are not final are then dropped without a
  // transcription pass, while the final one is still delivered.
  bool released = false;
  // Stronger than released: the final phrase is dropped too, though the saved clipboard is still
  // restored.
  bool fenced = false;
  // Expected: standard-output lines with "phrase-" or "final ⟶", standard error, injector
  // commands, the report.
  std::vector<std::string> out;
  // Compared in full, unlike out, so an unexpected line on standard error fails the case.
  std::vector<std::string> err;
  // A phrase gets a leading space once an earlier one has been pasted: "paste:hello" is followed
  // by "paste: world". After a failed "one", the next is plain "paste:two".
  std::vector<std::string> commands;
  // The report. It is false once a phrase was dropped or its delivery failed. Audio that failed
  // but was recovered in a later pass stays clean, and so does a final phrase that went only to
  // the clipboard.
  bool clean = true;
  // Left empty, the sizes are not checked.
  std::vector<std::string> pass_sizes = {};
};

// A worker with its channels and scripted engine, ready for a test to adjust through w before run.
// The runtime is declared first and so destroyed last, because w holds a plain pointer to it.
struct WorkerRun {
  Runtime rt{2};
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  std::optional<test::RecordingInjector> injector;
  PhraseWorker w;
  PhraseSender tx;
  Receiver<bool> done;

  WorkerRun() {
    auto [p_tx, p_rx] = channel<Phrase>();
    auto [d_tx, d_rx] = channel<bool>();
    tx = std::move(p_tx);
    done = std::move(d_rx);
    w.phrases = std::move(p_rx);
    w.done = std::move(d_tx);
    // The script is shared with the engine, so a test can fill in passes after construction and
    // still read the events once the worker has been moved away.
    w.engine = std::make_shared<test::ScriptedEngine>(script);
    w.fence = RunFence::make();
    w.released = std::make_shared<std::atomic<bool>>(false);
    // Wide enough that the scripted calls do not reach it; the polish test sets its own.
    w.polish_budget = 15s;
    w.inject_budget = 10s;
    w.emit_transcripts = true;
    w.runtime = &rt;
  }
  void queue(bool is_final, std::size_t samples) { tx.send(Phrase{is_final, std::vector<float>(samples, 0.2f)}); }
  // Closes the queue and runs the worker to its report.
  std::optional<bool> run() {
    // The worker reads until the queue closes. It runs on this thread, so with the sender still
    // open nothing could end its wait.
    tx = {};
    // The worker is moved out, so run works once per object, and changes to w have to come before
    // it.
    phrase_worker_main(std::move(w));
    // Empty if the worker ended without sending a report, which is why tests compare with an
    // optional that holds a value.
    return done.recv();
  }
};

class PhraseWorkerTest : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(PhraseWorkerTest, DeliversTheStream) {
  const WorkerCase& c = GetParam();
  CapturedOutput out;
  WorkerRun run;
  run.script->passes.assign(c.passes.begin(), c.passes.end());
  // Without an injector the worker's field keeps its default, and phrases are still reported as
  // pasted.
  if (c.injector) {
    run.injector.emplace(std::nullopt, c.inject_error, c.inject_results);
    run.w.injector = run.injector->injector;
  }
  if (c.snapshot) run.w.clipboard_snapshot = inject::ClipboardSnapshot::of_text(*c.snapshot);
  run.w.released->store(c.released);
  if (c.fenced) run.w.fence.fence();
  // The whole stream is queued before the worker starts, so the output order does not depend on
  // timing.
  for (const auto& p : c.phrases) run.queue(p.is_final, p.samples);
  const auto clean = run.run();
  // Capturing ends before the assertions, which read the collected lines.
  out.stop();

  EXPECT_EQ(clean, std::optional<bool>(c.clean));
  EXPECT_EQ(test::lines_with(out.out_lines(), {"phrase-", "final ⟶"}), c.out);
  EXPECT_EQ(out.err_lines(), c.err);
  if (run.injector) {
    EXPECT_EQ(run.injector->commands(), c.commands);
  }
  if (!c.pass_sizes.empty()) {
    std::vector<std::string> sizes;
    // The script records other events too; only the passes carry a sample count, as in
    // "pass:8000".
    for (const auto& e : run.script->events)
      if (e.starts_with("pass:")) sizes.push_back(e);
    EXPECT_EQ(sizes, c.pass_sizes);
  }
}

using test::failure;
using test::text;

// The retry rows show how unrecovered audio moves on. 8,000 samples fail twice and are joined to
// the next 4,000, so the third pass gets 12,000. In the capped row 200,000 + 100,000 = 300,000
// samples exceed the 240,000 limit, so the oldest 60,000 (3,750 ms) are dropped and the pass gets
// 240,000. With no later phrase to join, 8,000 samples are given up as 500 ms and the report is
// not clean.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhraseWorkerTest,
    ::testing::Values(
        WorkerCase{.name = "pastes_then_final_goes_to_clipboard_only",
                   .phrases = {{false, 8'000}, {false, 8'000}, {true, 8'000}},
                   .passes = {text(" hello "), text("world"), text("done")},
                   .snapshot = "saved",
                   .out = {"[evt] phrase-transcribing", "final ⟶ hello", "[evt] phrase-pasted",
                           "[evt] phrase-transcribing", "final ⟶ world", "[evt] phrase-pasted",
                           "[evt] phrase-transcribing", "final ⟶ done", "[evt] phrase-preserved-clipboard"},
                   .err = {"focus could not be verified; final phrase copied to clipboard instead of injected"},
                   .commands = {"paste:hello", "paste: world", "clipboard: done"}},
        WorkerCase{.name = "without_final_phrase_the_snapshot_is_restored",
                   .phrases = {{false, 8'000}},
                   .passes = {text("hello")},
                   .snapshot = "saved",
                   .out = {"[evt] phrase-transcribing", "final ⟶ hello", "[evt] phrase-pasted"},
                   .commands = {"paste:hello", "restore:saved"}},
        WorkerCase{.name = "no_injector_still_reports_pasted",
                   .phrases = {{false, 8'000}, {true, 8'000}},
                   .passes = {text("a"), text("b")},
                   .injector = false,
                   .out = {"[evt] phrase-transcribing", "final ⟶ a", "[evt] phrase-pasted", "[evt] phrase-transcribing",
                           "final ⟶ b", "[evt] phrase-pasted"}},
        WorkerCase{.name = "failed_audio_joins_the_next_phrase",
                   .phrases = {{false, 8'000}, {true, 4'000}},
                   .passes = {failure(), failure(), text("both")},
                   .out = {"[evt] phrase-transcribing", "[evt] phrase-failed", "[evt] phrase-transcribing",
                           "final ⟶ both", "[evt] phrase-preserved-clipboard"},
                   .err = {"phrase transcribe failed: stt error in `inference`: scripted inference",
                           "focus could not be verified; final phrase copied to clipboard instead of injected"},
                   .commands = {"clipboard:both"},
                   .pass_sizes = {"pass:8000", "pass:8000", "pass:12000"}},
        WorkerCase{.name = "join_is_capped_at_fifteen_seconds",
                   .phrases = {{false, 200'000}, {false, 100'000}},
                   .passes = {failure(), failure(), text("x")},
                   .out = {"[evt] phrase-transcribing", "[evt] phrase-failed", "[evt] phrase-transcribing", "final ⟶ x",
                           "[evt] phrase-pasted"},
                   .err = {"phrase transcribe failed: stt error in `inference`: scripted inference",
                           "phrase transcribe retry buffer exceeded 15000 ms; dropping 3750 ms of oldest unrecovered "
                           "streaming audio"},
                   .commands = {"paste:x"},
                   .pass_sizes = {"pass:200000", "pass:200000", "pass:240000"}},
        WorkerCase{.name = "unrecovered_audio_at_the_end_is_not_clean",
                   .phrases = {{true, 8'000}},
                   .passes = {failure(), failure()},
                   .out = {"[evt] phrase-transcribing", "[evt] phrase-failed"},
                   .err = {"phrase transcribe failed: stt error in `inference`: scripted inference",
                           "phrase transcribe failed after retry; dropping 500 ms of unrecovered streaming audio"},
                   .clean = false},
        WorkerCase{.name = "empty_transcript_is_skipped",
                   .phrases = {{false, 8'000}, {false, 8'000}},
                   .passes = {text("  "), text("later")},
                   .out = {"[evt] phrase-transcribing", "[evt] phrase-skipped", "[evt] phrase-transcribing",
                           "final ⟶ later", "[evt] phrase-pasted"},
                   .commands = {"paste:later"}},
        WorkerCase{.name = "after_release_queued_phrases_drop_but_final_is_delivered",
                   .phrases = {{false, 8'000}, {false, 8'000}, {true, 8'000}},
                   .passes = {text("last")},
                   .released = true,
                   .out = {"[evt] phrase-transcribing", "final ⟶ last", "[evt] phrase-preserved-clipboard"},
                   .err = {"focus could not be verified; final phrase copied to clipboard instead of injected"},
                   .commands = {"clipboard:last"},
                   .clean = false},
        WorkerCase{.name = "fence_drops_everything",
                   .phrases = {{false, 8'000}, {true, 8'000}},
                   .snapshot = "saved",
                   .fenced = true,
                   .commands = {"restore:saved"},
                   .clean = false},
        WorkerCase{.name = "failed_injection_loses_the_phrase",
                   .phrases = {{false, 8'000}, {false, 8'000}},
                   .passes = {text("one"), text("two")},
                   .inject_error = "clipboard set: refused",
                   .out = {"[evt] phrase-transcribing", "final ⟶ one", "[evt] phrase-failed",
                           "[evt] phrase-transcribing", "final ⟶ two", "[evt] phrase-failed"},
                   .err = {"phrase inject failed (side_effect=partial_or_unknown; retry=false): inject error in "
                           "`worker`: clipboard set: refused",
                           "phrase inject failed (side_effect=partial_or_unknown; retry=false): inject error in "
                           "`worker`: clipboard set: refused"},
                   // The failed first phrase gets no space glued to the next one.
                   .commands = {"paste:one", "paste:two"},
                   .clean = false},
        // A phrase no window took stays on the clipboard, with every later one that was not
        // taken either, the final phrase included; nothing puts the saved clipboard over them.
        WorkerCase{.name = "untaken_phrases_stay_on_the_clipboard_together",
                   .phrases = {{false, 8'000}, {false, 8'000}, {false, 8'000}, {true, 8'000}},
                   .passes = {text("one"), text("two"), text("three"), text("four")},
                   .inject_results = {kNotTaken, "", "", kNotTaken, ""},
                   .snapshot = "saved",
                   .out = {"[evt] phrase-transcribing", "final ⟶ one", "[evt] phrase-failed",
                           "[evt] phrase-transcribing", "final ⟶ two", "[evt] phrase-pasted",
                           "[evt] phrase-transcribing", "final ⟶ three", "[evt] phrase-failed",
                           "[evt] phrase-transcribing", "final ⟶ four", "[evt] phrase-preserved-clipboard"},
                   .err = {kNotTakenLine, kNotTakenLine,
                           "focus could not be verified; final phrase copied to clipboard instead of injected"},
                   .commands = {"paste:one", "paste:two", "clipboard:one", "paste: three", "clipboard:one three",
                                "clipboard:one three four"},
                   .clean = false},
        WorkerCase{.name = "an_untaken_phrase_is_not_covered_by_the_saved_clipboard",
                   .phrases = {{false, 8'000}, {false, 8'000}},
                   .passes = {text("one"), text("two")},
                   .inject_results = {"", kNotTaken},
                   .snapshot = "saved",
                   .out = {"[evt] phrase-transcribing", "final ⟶ one", "[evt] phrase-pasted",
                           "[evt] phrase-transcribing", "final ⟶ two", "[evt] phrase-failed"},
                   .err = {kNotTakenLine},
                   .commands = {"paste:one", "paste: two"},
                   .clean = false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PolishCase {
  const char* name;
  std::optional<std::string> answer;
  // Blocks the polisher until the worker has finished, which forces the budget to run out.
  bool hold;
  std::string delivered;
  std::vector<std::string> err;
};

TEST(PhraseWorker, PhrasesTypedWhileTheHotkeyIsHeldDoNotWaitForItsModifiers) {
  CapturedOutput out;
  WorkerRun run;
  run.script->passes = {test::text("one"), test::text("two")};
  run.injector.emplace();
  run.w.injector = run.injector->injector;
  // Phrases are typed here, not pasted, so modifier keys that are still held down would matter.
  run.w.mode = inject::InjectMode::Keystroke;
  run.queue(false, 8'000);
  run.queue(false, 8'000);
  EXPECT_EQ(run.run(), std::optional<bool>(true));
  out.stop();
  // One entry per phrase: both were sent with the modifiers set aside.
  EXPECT_EQ(run.injector->helds(),
            (std::vector<inject::HeldModifiers>{inject::HeldModifiers::SetAside, inject::HeldModifiers::SetAside}));
}

TEST(PhraseWorkerPolish, UsesThePolishedTextOrFallsBackToRaw) {
  // A blank answer counts as no answer and falls back without a message, while an error and an
  // overrun each leave one line on standard error.
  const std::vector<PolishCase> table{
      {"polished", "Hello there.", false, "paste:Hello there.", {}},
      {"blank_answer_keeps_raw", "   ", false, "paste:hello there", {}},
      {"error",
       std::nullopt,
       false,
       "paste:hello there",
       {"phrase polish failed (polish error in `chat`: scripted refusal) — using raw"}},
      {"over_budget", "late", true, "paste:hello there", {"phrase polish exceeded 50 ms budget — using raw"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CapturedOutput out;
    WorkerRun run;
    test::RecordingInjector injector;
    auto polisher = std::make_shared<FakePolisher>();
    polisher->answer = c.answer;
    if (c.hold) polisher->hold = std::make_shared<std::latch>(1);
    run.w.injector = injector.injector;
    run.w.polisher = LabeledPolisher{polisher, "fake"};
    // Only the held call overruns: the others answer at once, within a budget no load reaches.
    run.w.polish_budget = c.hold ? 50ms : 60s;
    run.script->passes = {text("hello there")};
    run.queue(false, 8'000);
    // Clean in each row, since falling back to the raw text still delivers the phrase.
    EXPECT_EQ(run.run(), std::optional<bool>(true));
    // Released only after the worker has returned, so the held call cannot finish within the
    // budget.
    if (polisher->hold) polisher->hold->count_down();
    // An overrun call may still be running after the worker is done. Waiting here makes the flag
    // below final and lets the call get past its use of the polisher's fields before the row ends.
    polisher->ended.wait();
    EXPECT_EQ(polisher->ended_abandoned, c.hold);  // an overrun call is told it was given up
    out.stop();
    EXPECT_EQ(injector.commands(), std::vector<std::string>{c.delivered});
    EXPECT_EQ(out.err_lines(), c.err);
  }
}

}  // namespace
}  // namespace korin::daemon
