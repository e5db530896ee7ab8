/*
 * Checks how a dictation is still turned into text after its first transcription failed: a retry,
 * then a rebuild of the engine, then a pass over short chunks. The tests write the outcome of each
 * pass and load into a shared script, which a scripted engine plays back while it records events
 * and the cancel flag each pass was given. The table runs the whole ladder once per row and
 * compares its result, the fence and the run's cancel flag. The other tests take the chunk
 * arithmetic, text joining, budget caps and chunked pass on their own, and the order of engine
 * calls after a timeout.
 */
#include <gtest/gtest.h>

#include "pipeline/recovery_ladder.hpp"
#include "test_pipeline_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using test::failure;
using test::overrun;
using test::panic;
using test::Pass;
using test::text;

// At 16,000 samples a second, 20 seconds are 320,000 samples. One sample more starts a second
// chunk, and no samples give no chunk at all.
TEST(Ladder, ChunkCountIsTheCeilingOf20SecondChunks) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 1}, {319'999, 1}, {320'000, 1}, {320'001, 2}, {640'000, 2}, {640'001, 3}};
  for (auto [samples, chunks] : cases) EXPECT_EQ(chunk_count(samples), chunks) << samples;
}

// The piece is trimmed at both ends, and a space goes in only when the text is not empty and does
// not already end in white space. A piece that is blank leaves the text as it was. The last
// character has to be judged whole: the no-break space and the accented letter both take two bytes
// in UTF-8, yet only the first counts as space.
TEST(Ladder, AppendPhraseTextJoinsWithOneSpace) {
  struct Case {
    std::string text, piece, result;
  } cases[] = {
      {"hello", "  world  ", "hello world"},
      {"hello ", "world", "hello world"},
      {"hello\n", "world", "hello\nworld"},
      {"hello\u00A0", "world", "hello\u00A0world"},  // no-break space counts as white space
      {"hello", " \t\u3000 ", "hello"},
      {"", " first ", "first"},
      {"caf\u00E9", "ok", "caf\u00E9 ok"},  // a multi-byte last letter is not space
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    append_phrase_text(t, c.piece);
    EXPECT_EQ(t, c.result) << "'" << c.text << "' + '" << c.piece << "'";
  }
}

// The result is the smaller of the two: a budget of 100 s under a cap of 15 s gives 15 s, while 10
// s stays 10 s.
TEST(Ladder, StepBudgetsAreCappedOnlyWhenLonger) {
  EXPECT_EQ(capped_budget(10s, 15s), 10s);
  EXPECT_EQ(capped_budget(100s, 15s), 15s);
  EXPECT_EQ(capped_budget(100s, 30s), 30s);
  EXPECT_EQ(capped_budget(100s, 60s), 60s);
}

TEST(Ladder, ChunkedPassSplitsAt320000AndJoinsPieces) {
  auto script = std::make_shared<test::Script>();
  script->passes = {text(" one "), text("")};  // the second chunk of one sample gives nothing
  test::ScriptedEngine engine(script);
  std::vector<float> samples(320'001, 0.5f);
  auto t = chunked_pass_task(engine, samples, stt::new_cancel_flag());
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->text, "one");
  // The duration covers every sample handed in, including the last chunk, which gave no text.
  EXPECT_EQ(t->duration, TranscriptDuration::from_samples_16k(320'001));
  // The engine is loaded once, up front, but reset before each chunk.
  EXPECT_EQ(script->events, (std::vector<std::string>{"load", "reset", "pass:320000", "pass-end", "reset", "pass:1",
                                                      "pass-end"}));
}

TEST(Ladder, ChunkedPassStopsOnASetFlag) {
  auto script = std::make_shared<test::Script>();
  test::ScriptedEngine engine(script);
  auto cancel = stt::new_cancel_flag();
  // The flag is set before the call, so the task must notice it by itself and end with an error
  // instead of an empty transcript.
  cancel->store(true);
  std::vector<float> samples(10, 0.5f);
  auto t = chunked_pass_task(engine, samples, cancel);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "transcribe cancelled");
}

struct LadderCase {
  std::string name;
  std::vector<Pass> passes;  // retry, then the recovery steps' passes
  // Results for the engine's loads, in order; with none listed a load succeeds. In the row with
  // {false, true} the first belongs to the rebuild, which then uses up no pass, and the second to
  // the chunked step.
  std::vector<bool> loads;
  // Handed to the ladder as the run's budget. Rows with an overrunning pass use 2 s, which is the
  // 2000 ms named in the retry's timeout error.
  std::chrono::milliseconds budget;
  // expectations
  enum { Recovered, Abandoned, Failed } result;
  // The transcript for Recovered, the error text for Failed; not looked at for Abandoned.
  std::string text_or_error;
  std::string strategy_or_outcome;  // "" = no outcome
  bool fence_set = false;
  bool stt_cancel_set = false;          // the run's flag, at the end
  // Left empty, the flags are not compared.
  std::vector<std::string> flags = {};  // per pass: the run's stt_cancel ("run") or a fresh one
};

class LadderTable : public ::testing::TestWithParam<LadderCase> {};

TEST_P(LadderTable, EndsAsScripted) {
  const auto& c = GetParam();
  Runtime rt(2);
  auto script = std::make_shared<test::Script>();
  RunFence fence = RunFence::make();
  for (auto p : c.passes) {
    // The rows are built before any fence exists, so a failure named "@fence" stands for one that
    // fences this run while the pass is under way. The loop works on a copy of the pass because
    // the parameter is const.
    if (p.text == "@fence") {
      p.text = "fenced";
      p.during = [fence] { fence.fence(); };
    }
    script->passes.push_back(p);
  }
  script->loads.assign(c.loads.begin(), c.loads.end());
  auto engine = std::make_shared<test::ScriptedEngine>(script);
  // One second of audio is a single chunk, so the chunked step takes exactly one scripted pass.
  auto samples = std::make_shared<const std::vector<float>>(16'000, 0.5f);
  // Lets the script tell the run's own flag from a fresh one when it records each pass.
  script->run_flag = fence.stt_cancel;

  auto result = run_recovery_ladder(
      rt, LadderInput{engine, samples, fence, c.budget, PipelineError::stt("inference", "first"),
                      std::chrono::steady_clock::now()});

  switch (c.result) {
    case LadderCase::Recovered: {
      auto* r = std::get_if<LadderRecovered>(&result);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->transcript.text, c.text_or_error);
      EXPECT_EQ(r->strategy, c.strategy_or_outcome);
      break;
    }
    case LadderCase::Abandoned:
      EXPECT_TRUE(std::holds_alternative<LadderAbandoned>(result));
      break;
    case LadderCase::Failed: {
      auto* f = std::get_if<LadderFailed>(&result);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->error.text(), c.text_or_error);
      EXPECT_EQ(std::string(f->outcome.value_or("")), c.strategy_or_outcome);
      break;
    }
  }
  // Fencing sets the run's cancel flag too, so rows that expect a fence expect both. An
  // overrunning retry sets only the cancel flag as long as a later step recovers.
  EXPECT_EQ(fence.is_fenced(), c.fence_set);
  EXPECT_EQ(fence.stt_cancel->load(), c.stt_cancel_set);
  if (!c.flags.empty()) {
    std::lock_guard g(script->mutex);
    EXPECT_EQ(script->flags, c.flags);
  }
}

// The ladder is given an error saying "first"; this text comes from a scripted pass instead, so a
// failed run reports what happened on the ladder, not the error that led to it.
const std::string kE2 = "stt error in `inference`: scripted inference";

// After a retry that merely failed, the rebuild still uses the run's flag, so its overrun sets
// that flag. After a retry timeout the flag is already set, and the rebuild needs a fresh one or
// it would be cancelled at once. The chunked step has a fresh flag either way. An empty text from
// the rebuild counts as recovered, but blank chunks do not. If nothing helps, a run whose retry
// timed out reports that timeout, with the fence set and no outcome; otherwise the outcome is
// "aborted". A panic ends the ladder with that step's own message.
INSTANTIATE_TEST_SUITE_P(
    Rungs, LadderTable,
    ::testing::Values(
        LadderCase{"retry_succeeds",
                   {text("again")},
                   {},
                   10s,
                   LadderCase::Recovered,
                   "again",
                   "normal",
                   false,
                   false,
                   {"run"}},
        LadderCase{"rebuild_succeeds",
                   {failure(), text("rebuilt")},
                   {},
                   10s,
                   LadderCase::Recovered,
                   "rebuilt",
                   "backend-recovered",
                   false,
                   false,
                   {"run", "run"}},
        LadderCase{"rebuild_empty_still_counts",
                   {failure(), text("")},
                   {},
                   10s,
                   LadderCase::Recovered,
                   "",
                   "backend-recovered"},
        LadderCase{"chunks_succeed",
                   {failure(), failure(), text("chunked")},
                   {},
                   10s,
                   LadderCase::Recovered,
                   "chunked",
                   "chunk-recovered",
                   false,
                   false,
                   {"run", "run", "fresh"}},
        LadderCase{"rebuild_load_fails_then_chunks",
                   {failure(), text("chunked")},
                   {false, true},
                   10s,
                   LadderCase::Recovered,
                   "chunked",
                   "chunk-recovered"},
        LadderCase{"all_fail_aborted", {failure(), failure(), failure()}, {}, 10s, LadderCase::Failed, kE2, "aborted"},
        LadderCase{"blank_chunks_are_no_transcript",
                   {failure(), failure(), text("  ")},
                   {},
                   10s,
                   LadderCase::Failed,
                   kE2,
                   "aborted"},
        LadderCase{"retry_fenced_abandons", {failure("@fence")}, {}, 10s, LadderCase::Abandoned, "", "", true, true},
        LadderCase{"retry_panics", {panic()}, {}, 10s, LadderCase::Failed, "transcribe retry task panicked", ""},
        LadderCase{"rebuild_panics",
                   {failure(), panic()},
                   {},
                   10s,
                   LadderCase::Failed,
                   "Whisper backend recovery task panicked",
                   ""},
        LadderCase{"chunks_panic",
                   {failure(), failure(), panic()},
                   {},
                   10s,
                   LadderCase::Failed,
                   "chunked transcribe recovery task panicked",
                   ""},
        LadderCase{"retry_timeout_then_rebuild",
                   {overrun("late"), text("rebuilt")},
                   {},
                   2s,
                   LadderCase::Recovered,
                   "rebuilt",
                   "backend-recovered",
                   false,
                   true,
                   {"run", "fresh"}},
        LadderCase{"retry_timeout_all_fail",
                   {overrun("late"), failure(), failure()},
                   {},
                   2s,
                   LadderCase::Failed,
                   "stt timeout: retry exceeded 2000 ms budget",
                   "",
                   true,
                   true,
                   {"run", "fresh", "fresh"}},
        // A step over its own budget sets its own flag and counts as no transcript.
        LadderCase{"rebuild_overruns_then_chunks",
                   {failure(), overrun("late"), text("chunked")},
                   {},
                   2s,
                   LadderCase::Recovered,
                   "chunked",
                   "chunk-recovered",
                   false,
                   true,
                   {"run", "run", "fresh"}},
        LadderCase{"chunks_overrun",
                   {failure(), failure(), overrun("late")},
                   {},
                   2s,
                   LadderCase::Failed,
                   kE2,
                   "aborted",
                   false,
                   false,
                   {"run", "run", "fresh"}},
        LadderCase{"retry_timeout_rebuild_overruns_then_chunks",
                   {overrun("late"), overrun("late"), text("chunked")},
                   {},
                   2s,
                   LadderCase::Recovered,
                   "chunked",
                   "chunk-recovered",
                   false,
                   true,
                   {"run", "fresh", "fresh"}}),
    [](const auto& info) { return info.param.name; });

TEST(Ladder, AfterARetryTimeoutTheRebuildWaitsForTheRetryPass) {
  Runtime rt(2);
  auto script = std::make_shared<test::Script>();
  script->passes = {overrun("late"), text("rebuilt")};
  RunFence fence = RunFence::make();
  auto engine = std::make_shared<test::ScriptedEngine>(script);
  auto samples = std::make_shared<const std::vector<float>>(100, 0.5f);
  run_recovery_ladder(rt, LadderInput{engine, samples, fence, 2s, PipelineError::stt("inference", "x"),
                                      std::chrono::steady_clock::now()});
  // The timed-out retry got the cancel flag; the rebuild (a fresh flag) ran after it ended.
  EXPECT_TRUE(fence.stt_cancel->load());
  EXPECT_FALSE(fence.fenced->load());
  // The retry resets the engine and the rebuild loads it. The first pass-end coming before the
  // load shows that the rebuild did not touch the engine while the timed-out pass was still using
  // it.
  EXPECT_EQ(script->events, (std::vector<std::string>{"reset", "pass:100", "pass-end", "load", "pass:100", "pass-end"}));
}

// Zero samples make zero chunks, so the step ends without a transcript, and the empty event list
// shows that not even a load was tried.
TEST(Ladder, NoSamplesNeverReachTheChunkedPass) {
  Runtime rt(1);
  auto script = std::make_shared<test::Script>();
  auto engine = std::make_shared<test::ScriptedEngine>(script);
  auto step = stt_chunk_recovery(rt, 10s, engine, std::make_shared<const std::vector<float>>(), stt::new_cancel_flag());
  EXPECT_TRUE(std::holds_alternative<NoTranscript>(step));
  EXPECT_TRUE(script->events.empty());
}

}  // namespace
}  // namespace korin::daemon
