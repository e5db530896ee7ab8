/*
 * Runs the dictation worker on its own thread against a fake sound card and scripted transcription
 * passes, and judges it by the lines it prints. A test sets up the script and capture, starts
 * capturing output, starts the worker in one activation mode and sends hotkey commands. It then
 * waits for a line that marks the end, stops the capture and searches what was printed. The
 * harness owns the thread and the channel ends, and ends the worker when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <future>

#include "pipeline/dictation_worker.hpp"
#include "test_pipeline_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::count_lines;
using test::find_line;

// A sound card that delivers `samples` at every stop, or fails to start.
class FakeCapture final : public CaptureDevice {
 public:
  // 16,000 samples at the 16,000 Hz mono set in start make one second, which the table below
  // expects as audio_ms=1000. The level of 0.3 keeps the take from counting as silent.
  std::vector<float> samples = std::vector<float>(16'000, 0.3f);
  bool fail_start = false;
  PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) override {
    if (fail_start) return std::unexpected(PipelineError::audio("open_device", "no such device nope"));
    audio::CaptureHandle h;
    h.config = std::move(config);
    h.buffer = audio::make_shared_samples();
    h.buffer->samples.reserve(16'000);
    h.sample_rate = 16'000;
    h.channels = 1;
    return h;
  }
  PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle&) override {
    // The reason is Released however the session was ended, so sessions closed by an auto-stop or
    // a second press also report Released. The samples are copied, so a later session would get
    // the same audio.
    return audio::CapturedAudio{samples, audio::CaptureStopReason::Released};
  }
  PipelineResult<void> close(audio::CaptureHandle&) override { return {}; }
};

struct WorkerHarness {
  Runtime rt{2};
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  WorkerCommandSender tx;
  RecoveryRetrySender retry_tx;
  std::thread thread;
  SharedIpcContext ctx;

  // Settings for the script and the capture belong before this call: once the thread runs, it
  // reads the fake capture without a lock.
  void start(ActivationMode mode) {
    auto s = test::scripted_worker_setup(rt, script, capture, tx, retry_tx, ctx);
    s.settings.activation_mode = mode;
    thread = std::thread([s = std::move(s)]() mutable { dictation_worker_main(std::move(s)); });
  }
  void send(WorkerCommandKind kind, HotkeyKind which) { tx.send({kind, which}); }
  // No test sends a command that ends the worker, so the senders and the context are let go first
  // and the thread is joined after. Joining first would wait on a worker whose channels are still
  // open. The join also comes before the members the worker uses are destroyed.
  ~WorkerHarness() {
    tx = {};
    retry_tx = {};
    ctx.reset();
    if (thread.joinable()) thread.join();
  }
};

using K = WorkerCommandKind;
using H = HotkeyKind;

// Builds the run of three telemetry attributes a refused command prints: outcome, reason, hotkey.
// They are matched as one piece of text, so a change in their order or spacing fails the tests.
// Doubled braces are fmt's escape for a literal brace.
std::string refusal(std::string_view reason, std::string_view hotkey) {
  return fmt::format(
      "[\"action_outcome\",{{\"type\":\"action_outcome\",\"value\":\"ignored\"}}],[\"reason\",{{\"type\":"
      "\"action_reason\",\"value\":\"{}\"}}],[\"hotkey\",{{\"type\":\"hotkey_class\",\"value\":\"{}\"}}]",
      reason, hotkey);
}

// Each row queues its commands without waiting between them and lists fragments that must appear
// in that order. A refused command must not disturb what follows: in release_without_session the
// early release is refused as unknown, and the next press still opens session 1.
TEST(DictationWorker, HoldToTalkTable) {
  struct Case {
    std::string name;
    std::vector<WorkerCommand> commands;
    std::vector<std::string> expected;  // in order
    int sessions;
  } cases[] = {
      {"press_release", {{K::Press, H::Quick}, {K::Release, H::Quick}},
       {"● recording (session 1 · Quick) — release to transcribe", "[evt] idle", "(Released, Quick)",
        "[evt] pipeline-settled"},
       1},
      {"second_press_already_running", {{K::Press, H::Quick}, {K::Press, H::Enhanced}, {K::Release, H::Quick}},
       {"● recording (session 1 · Quick)", refusal("already-running", "enhanced"), "[evt] idle",
        "[evt] pipeline-settled"},
       1},
      {"other_release_ends_labelled_by_press", {{K::Press, H::Quick}, {K::Release, H::Enhanced}},
       {"[evt] idle", "(Released, Quick)", "hotkey=quick audio_ms=1000", "[evt] pipeline-settled"}, 1},
      {"release_without_session", {{K::Release, H::Quick}, {K::Press, H::Quick}, {K::Release, H::Quick}},
       {refusal("unknown", "quick"), "● recording (session 1 · Quick)", "[evt] pipeline-settled"}, 1},
      {"autostop_without_session", {{K::AutoStop, H::Enhanced}, {K::Press, H::Quick}, {K::AutoStop, H::Quick}},
       {refusal("unknown", "enhanced"), "● recording (session 1", "[evt] idle", "[evt] pipeline-settled"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness w;
    w.script->passes = {test::text("hello")};
    CapturedOutput cap;
    w.start(ActivationMode::HoldToTalk);
    for (auto cmd : c.commands) w.send(cmd.kind, cmd.which);
    // A failed ASSERT leaves the whole test, so later rows do not run; the harness destructor
    // still ends this row's worker.
    ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
    std::this_thread::sleep_for(50ms);  // anything printed after would be out of place
    cap.stop();
    auto lines = cap.out_lines();
    int at = 0;
    for (const auto& e : c.expected) {
      // The search resumes from the index of the last match, so order is checked while unrelated
      // lines in between are allowed. The assertion below keeps a negative index from becoming the
      // next starting point.
      at = find_line(lines, e, at);
      ASSERT_GE(at, 0) << "missing in order: " << e;
    }
    // Catches an extra session, which the ordered search would pass over.
    EXPECT_EQ(count_lines(lines, "[evt] recording"), c.sessions);
  }
}

// The second press is Quick but closes the session Enhanced opened, and the summary keeps the
// opening hotkey: (Released, Enhanced).
TEST(DictationWorker, TapToToggleIgnoresReleasesAndTogglesOnPress) {
  WorkerHarness w;
  w.script->passes = {test::text("hello")};
  CapturedOutput cap;
  w.start(ActivationMode::TapToToggle);
  w.send(K::Press, H::Enhanced);
  w.send(K::Release, H::Enhanced);
  w.send(K::Press, H::Quick);
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  auto lines = cap.out_lines();
  EXPECT_EQ(count_lines(lines, "[evt] recording"), 1);
  EXPECT_GE(find_line(lines, "(Released, Enhanced)"), 0);
  EXPECT_EQ(count_lines(lines, "\"value\":\"hotkey-observed\""), 0);  // the release left no trace
}

TEST(DictationWorker, PressWhileARunIsInFlightIsRefusedAsBusy) {
  WorkerHarness w;
  // The run's pass lasts until the press has been refused.
  std::promise<void> refused;
  // The pass is copied into the script along with its callback, and a plain std::future cannot be
  // copied, so the future is shared. If an assertion leaves the test early, the promise is
  // destroyed before the harness, which also wakes the waiting pass and lets the join finish.
  auto run_may_end = refused.get_future().share();
  test::Pass held = test::text("slow");
  held.during = [run_may_end] { run_may_end.wait(); };
  w.script->passes = {held};
  CapturedOutput cap;
  w.start(ActivationMode::HoldToTalk);
  w.send(K::Press, H::Quick);
  w.send(K::Release, H::Quick);
  // The Enhanced press must arrive while the run is under way, so it is held back until
  // transcription is announced.
  ASSERT_TRUE(cap.wait_out("transcribing…"));
  w.send(K::Press, H::Enhanced);
  // The result is only stored here, so that the pass is released before the assertion can leave
  // the test.
  const bool busy = cap.wait_err("pipeline busy");
  refused.set_value();
  ASSERT_TRUE(busy);
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  EXPECT_EQ(cap.err_lines(),
            std::vector<std::string>{"⚠  pipeline busy — ignoring Enhanced press until the previous dictation finishes"});
  EXPECT_GE(find_line(cap.out_lines(), refusal("pipeline-busy", "enhanced")), 0);
  EXPECT_EQ(count_lines(cap.out_lines(), "[evt] recording"), 1);
}

TEST(DictationWorker, SilentCaptureSettlesWithoutARun) {
  WorkerHarness w;
  w.capture->samples.assign(16'000, 0.0f);
  CapturedOutput cap;
  w.start(ActivationMode::HoldToTalk);
  w.send(K::Press, H::Quick);
  w.send(K::Release, H::Quick);
  ASSERT_TRUE(cap.wait_out("[evt] pipeline-settled"));
  cap.stop();
  auto lines = cap.out_lines();
  int at = 0;
  for (std::string e : {"  captured 16000 samples (Released) — peak 0.000 (-120.0 dBFS)", "⚠  signal is effectively",
                        "[timing] stage=dictation hotkey=quick aborted=true", "\"value\":\"silent-capture\"",
                        "(silent capture - nothing to inject)",
                        "finishing dictation - hold the hotkey again after text appears", "[evt] pipeline-settled"}) {
    at = find_line(lines, e, at);
    ASSERT_GE(at, 0) << e;
  }
  EXPECT_TRUE(w.script->events.empty());  // no pass ran
}

TEST(DictationWorker, CaptureStartFailureLeavesNoSession) {
  WorkerHarness w;
  w.capture->fail_start = true;
  CapturedOutput cap;
  w.start(ActivationMode::HoldToTalk);
  w.send(K::Press, H::Quick);
  w.send(K::Release, H::Quick);
  // No session was opened, so the release is refused as unknown. That refusal is the last expected
  // output, which makes it the line to wait for instead of pipeline-settled.
  ASSERT_TRUE(cap.wait_out(refusal("unknown", "quick")));
  cap.stop();
  EXPECT_EQ(cap.err_lines(),
            std::vector<std::string>{"⚠  capture start failed: audio error in `open_device`: no such device nope"});
  EXPECT_GE(find_line(cap.out_lines(), "\"value\":\"capture-start-failed\""), 0);
  EXPECT_EQ(count_lines(cap.out_lines(), "[evt] recording"), 0);
}

}  // namespace
}  // namespace korin::daemon
