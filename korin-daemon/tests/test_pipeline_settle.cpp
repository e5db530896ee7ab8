/*
 * Takes scripted runs through settle_run and checks what a front end sees afterwards: recovery
 * records announced or cleared, the settled line, the action record and the error text.
 * settle_captured sets up a busy worker with an installed fence, hooks the settled line, and
 * returns both streams. The outcome decides what happens to the records, so scripted_run steers a
 * test by its passes and sample count: no samples stops the run, a throwing pass fails it, and a
 * text completes it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pipeline/settle.hpp"
#include "test_pipeline_support.hpp"
#include "test_recovery_support.hpp"

namespace korin::daemon {
namespace {

using test::CapturedOutput;
using test::find_line;

SharedIpcContext make_context() {
  auto [tx, rx] = channel<WorkerCommand>();
  return std::make_shared<IpcContext>(tx, std::nullopt, std::nullopt, RuntimeConfig{});
}

struct Settled {
  std::vector<std::string> out, err;
  // Both flags start as true so that a missing settled line fails the checks instead of passing
  // unseen.
  bool busy_when_settled_line = true;
  bool slot_when_settled_line = true;
};

// The before callback runs once capturing has begun and ahead of settling, because a test can only
// reach the capture from there. The stop joins the reader thread, so the hook's writes to the
// result are complete before it is returned.
Settled settle_captured(DictationRun run, std::vector<SpoolRecord> records, bool recovery,
                        const std::function<void(CapturedOutput&)>& before = {}) {
  Runtime rt(2);
  auto ctx = make_context();
  auto busy = std::make_shared<std::atomic<bool>>(true);
  install_run_fence(*ctx, run.fence);
  Settled s;
  CapturedOutput cap;
  // Seen from the reader's side, as a front end would: the worker must already be free.
  cap.on_out_line("[evt] pipeline-settled", [&] {
    s.busy_when_settled_line = busy->load();
    std::lock_guard g(ctx->run_fence_mutex);
    s.slot_when_settled_line = ctx->run_fence.has_value();
  });
  if (before) before(cap);
  settle_run(rt, SettleInput{std::move(run), "enhanced", recovery, std::move(records), ctx, busy});
  cap.stop();
  s.out = cap.out_lines();
  s.err = cap.err_lines();
  return s;
}

DictationRun scripted_run(std::vector<test::Pass> passes, std::size_t samples) {
  auto script = std::make_shared<test::Script>();
  script->passes.assign(passes.begin(), passes.end());
  DictationRun run;
  run.settings = std::make_shared<const DictationSettings>();
  run.samples.assign(samples, 0.25f);
  run.engine = std::make_shared<test::ScriptedEngine>(script);
  run.fence = RunFence::make();
  run.hotkey = HotkeyKind::Enhanced;
  return run;
}

TEST(Settle, StoppedRunReannouncesRecordsAndFreesTheWorkerBeforeSettledLine) {
  // The files do not exist, yet nothing goes to standard error: announcing a record needs just its
  // file name, which serves as the id.
  auto s = settle_captured(scripted_run({}, 0), {{"/nonexistent/a.krec"}, {"/nonexistent/b.krec"}}, true);
  EXPECT_FALSE(s.busy_when_settled_line);
  EXPECT_FALSE(s.slot_when_settled_line);
  const int a = find_line(s.out, "[evt] recovery-available id=a.krec");
  const int b = find_line(s.out, "[evt] recovery-available id=b.krec");
  const int settled = find_line(s.out, "[evt] pipeline-settled");
  const int action = find_line(s.out, "\"value\":\"pipeline-complete\"");
  ASSERT_GE(a, 0);
  EXPECT_LT(a, b);
  EXPECT_LT(b, settled);
  EXPECT_LT(settled, action);
  EXPECT_NE(s.out[static_cast<size_t>(action)].find("\"value\":\"ignored\"}],[\"reason\",{\"type\":\"action_reason\",\"value\":\"cancelled\"}],[\"hotkey\",{\"type\":\"hotkey_class\",\"value\":\"enhanced\"}]"),
            std::string::npos);
  EXPECT_TRUE(s.err.empty());
}

TEST(Settle, FailedRunPrintsOnlyTheTopLevelErrorAfterTheRecord) {
  auto s = settle_captured(scripted_run({test::panic()}, 16'000), {}, false);
  EXPECT_FALSE(s.busy_when_settled_line);
  const int action = find_line(s.out, "\"value\":\"pipeline-complete\"");
  ASSERT_GE(action, 0);
  EXPECT_NE(s.out[static_cast<size_t>(action)].find("\"value\":\"failed\"}],[\"reason\",{\"type\":\"action_reason\",\"value\":\"unknown\"}]"),
            std::string::npos);
  // The thrown text, "scripted panic", stays in the error's chain and is not printed.
  EXPECT_EQ(s.err, std::vector<std::string>{"⚠  pipeline error: transcribe task panicked"});
}

TEST(Settle, CompletedRunClearsRecordsAlsoWhenAlreadyGone) {
  const test::TempDir tmp;
  const auto& dir = tmp.path();
  const auto kept = dir / "1-x.krec";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // run settles. The second record's file is not created and must still be reported as cleared.
  std::ofstream(kept) << "x";
  auto s = settle_captured(scripted_run({test::text("hello")}, 16'000), {{kept}, {dir / "2-gone.krec"}}, true);
  EXPECT_FALSE(std::filesystem::exists(kept));
  const int c1 = find_line(s.out, "[evt] recovery-cleared id=1-x.krec");
  const int c2 = find_line(s.out, "[evt] recovery-cleared id=2-gone.krec");
  ASSERT_GE(c1, 0);
  EXPECT_LT(c1, c2);
  EXPECT_LT(c2, find_line(s.out, "[evt] pipeline-settled"));
  EXPECT_GE(find_line(s.out, "\"value\":\"succeeded\"}],[\"reason\""), 0);
}

// The final pass leaves its decoding state holding the pass's scratch pages; the engine idles
// between dictations on a fresh one, asked for once the front end has its settled line.
TEST(Settle, EveryRunLeavesTheEngineAFreshFinalStateAfterTheSettledLine) {
  struct Case {
    const char* name;
    std::vector<test::Pass> passes;
    std::size_t samples;
  };
  const std::vector<Case> cases = {
      {"completed", {test::text("hello")}, 16'000},
      {"failed", {test::panic()}, 16'000},
      {"nothing to transcribe", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationRun run = scripted_run(c.passes, c.samples);
    auto script = std::static_pointer_cast<test::ScriptedEngine>(run.engine)->script();
    // A reset once the run's passes are over must wait until the front end can read that the
    // worker is free: it is the engine's own tidying, not part of the run.
    std::vector<bool> waited;
    settle_captured(std::move(run), {}, false, [&](CapturedOutput& cap) {
      script->during_reset = [&] {
        bool passes_over = false;
        {
          // The lock ends before the wait below, since the engine needs the same mutex to note
          // events.
          std::lock_guard g(script->mutex);
          passes_over = script->passes.empty();
        }
        // A reset ahead of a queued pass is skipped. One that comes too early on the printing
        // thread would hold back the settled line, run into the 60 s limit and record false. With
        // no samples the queue is empty from the start, so there even the first reset counts.
        if (passes_over) waited.push_back(cap.wait_out("[evt] pipeline-settled"));
      };
    });
    std::lock_guard g(script->mutex);
    ASSERT_FALSE(script->events.empty());
    EXPECT_EQ(script->events.back(), "reset");
    EXPECT_EQ(waited, std::vector<bool>{true}) << "one reset after the run, after its settled line";
  }
}

}  // namespace
}  // namespace korin::daemon
