/*
 * Checks the live preview at two levels: the plain logic that folds pass results into shown text
 * and picks the next wait, and the preview thread itself, run over a fake capture and a scripted
 * engine. In the thread tests the script's last pass usually stops the preview from inside, so
 * joining the thread marks the end of the output. Sample counts are at 16,000 per second, which
 * makes 192,000 the full 12 second window.
 */
#include <gtest/gtest.h>

#include "pipeline/live_preview.hpp"
#include "test_pipeline_support.hpp"
#include "test_streaming_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;

// One pass fed to the preview text; printed is nullopt when the pass must print nothing.
struct PassStep {
  std::string text;
  std::uint64_t window_len;
  std::optional<std::string> printed;
};

struct PreviewTextCase {
  const char* name;
  std::vector<PassStep> steps;
  std::string committed_after;
  std::uint64_t window_start_after;
};

class PreviewTextTest : public ::testing::TestWithParam<PreviewTextCase> {};

// One PreviewText takes all steps of a case, so each result depends on the passes before it.
TEST_P(PreviewTextTest, FoldsPassesIntoShownText) {
  PreviewText t;
  for (const auto& step : GetParam().steps) {
    EXPECT_EQ(t.on_pass(step.text, step.window_len), step.printed) << "pass text '" << step.text << "'";
  }
  EXPECT_EQ(t.committed, GetParam().committed_after);
  EXPECT_EQ(t.window_start, GetParam().window_start_after);
}

// A pass over 192,000 samples closes the window: the shown text is committed and window_start
// moves to 192,000, so a later "next" prints as "first part next". In the last case the closing
// pass is empty, yet the "one" shown earlier is still committed, and "two" then prints as "one
// two".
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewTextTest,
    ::testing::Values(
        PreviewTextCase{
            "grows_and_trims", {{"  hello ", 16'000, "hello"}, {"hello world", 30'000, "hello world"}}, "", 0},
        PreviewTextCase{"shorter_text_keeps_shown_text",
                        {{"hello world", 16'000, "hello world"}, {"hello", 20'000, std::nullopt}},
                        "",
                        0},
        PreviewTextCase{
            "identical_text_prints_once", {{"same", 16'000, "same"}, {"same", 20'000, std::nullopt}}, "", 0},
        PreviewTextCase{"empty_prints_nothing", {{"", 16'000, std::nullopt}, {"   ", 20'000, std::nullopt}}, "", 0},
        PreviewTextCase{"full_window_commits",
                        {{"first part", 192'000, "first part"}, {"next", 16'000, "first part next"}},
                        "first part",
                        192'000},
        PreviewTextCase{"closing_window_with_no_new_text_prints_nothing",
                        {{"one", 100'000, "one"}, {"", 192'000, std::nullopt}, {"two", 16'000, "one two"}},
                        "one",
                        192'000}),
    [](const auto& info) { return std::string(info.param.name); });

// Up to and including 3000 ms the wait stays at 600 ms; beyond that it equals the time the pass
// took, capped at 5000 ms. It therefore jumps from 600 to 3001 at 3001 ms.
TEST(PreviewWait, GrowsWithSlowPassesUpToFiveSeconds) {
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> table{
      {0ms, 600ms}, {1000ms, 600ms}, {3000ms, 600ms}, {3001ms, 3001ms}, {4000ms, 4000ms}, {7000ms, 5000ms}};
  for (auto [elapsed, wait] : table) EXPECT_EQ(preview_wait_after(elapsed), wait) << elapsed.count();
}

// A preview thread over a fake capture, with short waits, run until it ends on its own.
struct PreviewRun {
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  test::FakeBuffer capture;
  LivePreviewHandle handle{{}, std::make_shared<PassSlot>(), std::make_shared<std::atomic<bool>>(true)};
  std::thread thread;

  explicit PreviewRun(std::size_t samples) : capture(samples) {}

  void start() {
    auto [tx, rx] = channel<StopMessage>();
    // The sender must be in the handle before the thread starts, because a scripted pass may use
    // the handle to stop the preview.
    handle.stop = std::move(tx);
    LivePreview p{std::move(rx),
                  handle.running,
                  capture.gate,
                  handle.pass_slot,
                  std::make_shared<test::ScriptedEngine>(script),
                  1ms,
                  5ms};
    thread = std::thread([p = std::move(p)]() mutable { partial_stt_main(std::move(p)); });
  }
  // A last pass that ends the preview as the controller would, after which the thread returns.
  test::Pass ending_pass() {
    test::Pass pass = test::text("ignored");
    // The callback keeps a pointer to this run, so the run must stay in place until its thread has
    // been joined.
    pass.during = [this] { stop_live_preview(handle); };
    return pass;
  }
  void join() { thread.join(); }
  std::vector<std::string> events() {
    // Tests read the events while the preview thread may be adding to them, so a copy is made
    // under the script's lock.
    std::lock_guard g(script->mutex);
    return script->events;
  }
};

// The first failure prints nothing, the second reports the degraded state and the third stays
// quiet. The success then prints preview-ok and its text, and the stopped last pass adds nothing.
TEST(LivePreview, DegradesOnceAfterTwoFailuresAndRecoversOnSuccess) {
  CapturedOutput out;
  PreviewRun run(20'000);
  run.script->passes = {test::failure(), test::failure(), test::failure(), test::text("hello"), run.ending_pass()};
  run.start();
  run.join();
  out.stop();

  const std::vector<std::string> expected{
      "[evt] preview-degraded samples=20000",
      "[evt-telemetry] degraded native-inference-failed",
      "[evt] preview-ok samples=20000",
      "[evt-telemetry] succeeded none",
      "[partial] hello",
  };
  std::vector<std::string> seen;
  for (const auto& l : out.out_lines()) {
    // Telemetry lines are checked for their fixed fields and then replaced by a short label, so
    // that they can be compared in order with the plain lines.
    if (l.starts_with("[evt-telemetry]")) {
      ASSERT_NE(l.find("preview-transcribe"), std::string::npos) << l;
      ASSERT_NE(l.find("live-transcript-updated"), std::string::npos) << l;
      seen.push_back(l.find("\"degraded\"") != std::string::npos ? "[evt-telemetry] degraded native-inference-failed"
                                                                 : "[evt-telemetry] succeeded none");
      EXPECT_EQ(l.find("hotkey"), std::string::npos) << "the preview's records carry no hotkey";
    } else {
      seen.push_back(l);
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(out.err_lines(),
            std::vector<std::string>{"live preview is catching up after repeated inference failure: stt error in "
                                     "`inference`: scripted inference"});
  // Every failure resets the preview state once more after the pass's own reset.
  EXPECT_EQ(test::count_lines(run.events(), "reset"), 3 * 2 + 1 + 1);
}

TEST(LivePreview, WaitsForOneSecondOfAudioBeyondTheClosedWindow) {
  CapturedOutput out;
  PreviewRun run(8'000);
  test::Pass closing = test::text("first");
  // The first pass can only start once 1 s is there; it then sees a full 12 s window.
  run.script->passes = {closing, run.ending_pass()};
  run.start();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(run.events().empty()) << "no pass under 1 s of audio";
  run.capture.append(192'000 - 8'000 + 8'000);  // 12.5 s in all: a full window, then 0.5 s
  ASSERT_TRUE(out.wait_out("[partial] first"));
  EXPECT_EQ(run.events().front(), "pass:192000");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(test::count_lines(run.events(), "pass:"), 1) << "0.5 s beyond the window is not enough";
  // Brings the audio beyond the closed window to 8,000 + 8,000 = 16,000 samples, exactly the one
  // second that lets the next pass start.
  run.capture.append(8'000);
  run.join();
  EXPECT_EQ(test::count_lines(run.events(), "pass:16000"), 1);
}

TEST(LivePreview, StopDuringAPassCancelsItAndPrintsNothing) {
  CapturedOutput out;
  PreviewRun run(16'000);
  run.script->passes = {run.ending_pass()};
  run.start();
  run.join();
  out.stop();
  // The prefix matches preview-ok and preview-degraded alike, so a cancelled pass counts as
  // neither success nor failure.
  EXPECT_EQ(test::count_lines(out.out_lines(), "preview-"), 0);
  EXPECT_EQ(test::count_lines(out.out_lines(), "[partial]"), 0);
  EXPECT_TRUE(out.err_lines().empty());
}

// start makes a new channel after the stop, so the thread can learn of it only through the state
// it shares with the handle.
TEST(LivePreview, StopBeforeTheFirstCheckEndsWithoutAPass) {
  PreviewRun run(16'000);
  stop_live_preview(run.handle);
  run.start();
  run.join();
  EXPECT_TRUE(run.events().empty());
}

}  // namespace
}  // namespace korin::daemon
