#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <latch>

#include "korin/core/polish_templates.hpp"
#include "pipeline/dictation_worker.hpp"
#include "pipeline/streaming_session.hpp"
#include "test_pipeline_support.hpp"
#include "test_recovery_support.hpp"
#include "test_streaming_support.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;

struct StreamSetup {
  Runtime rt{2};
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  WorkerCommandSender command_tx;
  DictationWorkerSetup s;

  StreamSetup() {
    auto [tx, rx] = channel<WorkerCommand>();
    command_tx = tx;
    s.runtime = &rt;
    s.command_sender = tx;
    s.commands = std::move(rx);
    s.context = std::make_shared<IpcContext>(tx, std::nullopt, std::nullopt, RuntimeConfig{});
    s.engine = std::make_shared<test::ScriptedEngine>(script);
    s.settings.polish_template = "casual";
    s.settings.stage_timeouts = {60s, 60s, 15s, 30s};
    s.settings.emit_transcripts = true;
    s.settings.stream_phrases = true;
  }
  bool fence_installed() {
    std::lock_guard g(s.context->run_fence_mutex);
    return s.context->run_fence.has_value();
  }

  // The dictation worker on a thread of its own, keeping its records in `dir`, with a
  // 10-minute limit and without polishing the quick hotkey's phrases.
  RecoveryRetrySender retry_tx;
  std::thread worker;
  void run_worker(const std::filesystem::path& dir, std::uint8_t key) {
    s.recovery = RecoveryStore{dir / "recovery", test::fixed_key(key)};
    s.settings.max_seconds = 600;
    s.settings.no_polish = true;
    auto [tx, rx] = channel<RecoveryRetry>();
    retry_tx = std::move(tx);
    s.retries = std::move(rx);
    worker = std::thread([s = std::move(s)]() mutable { dictation_worker_main(std::move(s)); });
  }
  // The worker ends when both of its channels have lost every sender.
  void end_worker() {
    command_tx = {};
    retry_tx = {};
    worker.join();
  }
};

// A directory of this process alone: the release and sanitizer builds may run side by side.
std::filesystem::path test_dir(std::string_view name) {
  return std::filesystem::path(::testing::TempDir()) / fmt::format("korin-streaming-{}-{}", ::getpid(), name);
}

class StubPolisher final : public Polisher {
 public:
  PipelineResult<PolishedTranscript> polish(const Transcript& t, const CancelFlag&) override {
    return PolishedTranscript{t, t.text, PolishOutcome::Polished};
  }
  PipelineResult<PolishedTranscript> translate(const Transcript& t, const CancelFlag& abandoned) override {
    return polish(t, abandoned);
  }
};

TEST(PhrasePolisher, FollowsHotkeyNoPolishTemplateAndBackend) {
  enum Expect { None, Ready, InitError };
  struct Case {
    HotkeyKind hotkey;
    bool no_polish;
    std::string tmpl;
    polish::BackendKind backend;
    bool warm;
    Expect expect;
  };
  using B = polish::BackendKind;
  const std::vector<Case> table{
      {HotkeyKind::Quick, true, "casual", B::Embedded, true, None},
      {HotkeyKind::Enhanced, true, "casual", B::Embedded, true, Ready},
      {HotkeyKind::Quick, false, "casual", B::Embedded, true, Ready},
      {HotkeyKind::Enhanced, false, "no-polish", B::Embedded, true, None},
      {HotkeyKind::Quick, false, "casual", B::Embedded, false, InitError},
      {HotkeyKind::Quick, false, "not-a-template", B::Embedded, true, Ready},
      {HotkeyKind::Enhanced, false, "casual", B::System, false, Ready},
  };
  std::vector<std::string> built;
  set_chat_polisher_builder([&](std::string_view endpoint, std::string_view model, std::string_view prompt,
                                std::chrono::milliseconds timeout) -> PolisherInit {
    built.push_back(
        fmt::format("{} {} {} {}", endpoint, model, prompt == default_template().system_prompt, timeout.count()));
    return LabeledPolisher{std::make_shared<StubPolisher>(), std::string(model)};
  });
  for (const auto& c : table) {
    StreamSetup setup;
    setup.s.settings.no_polish = c.no_polish;
    setup.s.settings.polish_template = c.tmpl;
    setup.s.settings.polish_backend = c.backend;
    setup.s.settings.polish_endpoint = "http://chat:1";
    setup.s.settings.polish_model = "llm";
    if (c.warm) setup.s.warm_polisher = LabeledPolisher{std::make_shared<StubPolisher>(), "warm"};
    const auto chosen = choose_phrase_polisher(setup.s, c.hotkey);
    const Expect got = !chosen ? None : *chosen ? Ready : InitError;
    EXPECT_EQ(got, c.expect) << debug_name(c.hotkey) << " no_polish=" << c.no_polish << " " << c.tmpl;
    // The streaming wording, not the dictation run's ("…backend was selected…").
    if (got == InitError) {
      EXPECT_EQ(chosen->error().text(), "embedded polish backend selected but no warmed polisher is available");
    }
  }
  set_chat_polisher_builder({});
  EXPECT_EQ(built, std::vector<std::string>{"http://chat:1 llm true 15000"});
}

// A quick-hotkey session in clipboard mode over half a second of silence, started with
// `clipboard` on the clipboard of an injector that records its commands.
struct PasteStream {
  test::RecordingInjector injector;
  test::FakeBuffer capture{8'000, 0.0f};
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  Result<StreamingSession> session;

  PasteStream(StreamSetup& setup, std::string clipboard) : injector(std::move(clipboard)) {
    setup.s.injector = injector.injector;
    setup.s.settings.no_polish = true;
    session = start_streaming(setup.s, HotkeyKind::Quick, inject::InjectMode::ClipboardPaste, capture.gate, busy);
  }
};

TEST(StreamingSession, ReleaseFlushesTheFinalPhraseAndSettles) {
  CapturedOutput out;
  StreamSetup setup;
  setup.script->passes = {test::text("hello there")};
  PasteStream stream(setup, "before");
  auto& [injector, capture, busy, session] = stream;
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_TRUE(busy->load());
  EXPECT_TRUE(setup.fence_installed());

  const bool flush_ok = flush_streaming(*session, HotkeyKind::Quick, 1234ms, *setup.s.context);
  EXPECT_TRUE(flush_ok);

  const auto dir = test_dir("clean");
  std::filesystem::create_directories(dir);
  const auto record = dir / "20240101-000000-abcd.krec";
  std::ofstream(record) << "x";
  settle_streaming(std::move(*session), HotkeyKind::Quick, 1234ms, flush_ok,
                   StreamingStop{{}, SpoolRecord{record}, true}, *setup.s.context, busy);
  EXPECT_FALSE(busy->load());
  EXPECT_FALSE(setup.fence_installed());
  EXPECT_FALSE(std::filesystem::exists(record));
  std::filesystem::remove_all(dir);
  out.stop();

  const std::vector<std::string> expected{
      "○ released after 1.2s (Quick) — flushing final phrase",
      "[evt] phrase-transcribing",
      "final ⟶ hello there",
      "[evt] phrase-preserved-clipboard",
      "[evt] recovery-cleared id=20240101-000000-abcd.krec",
      "[timing] stage=dictation hotkey=quick streaming=true audio_ms=1234 stt_ms=0 polish_ms=0 total_ms=1234 "
      "samples=0",
      "[evt] pipeline-settled",
      "finishing dictation — hold the hotkey again after text appears",
  };
  // "[evt] phrase-queued" follows the send, so the phrase worker may already have started on it.
  EXPECT_EQ(test::count_lines(out.out_lines(), "[evt] phrase-queued"), 1);
  EXPECT_EQ(test::lines_with(out.out_lines(), {"○", "[evt] phrase-t", "[evt] phrase-p", "[evt] re", "[evt] pi", "final",
                                               "[timing]", "finishing"}),
            expected);
  // The final phrase stays on the clipboard, so the snapshot is not put back.
  EXPECT_EQ(injector.commands(), (std::vector<std::string>{"snapshot", "clipboard:hello there"}));
}

// A session whose phrase worker is played by the test.
struct HandMadeSession {
  StreamingSession session;
  Sender<bool> report;
  Receiver<StopMessage> detector_stop;
  RunFence fence = RunFence::make();

  HandMadeSession() {
    auto [stop_tx, stop_rx] = channel<StopMessage>();
    auto [done_tx, done_rx] = channel<bool>();
    session =
        StreamingSession{std::move(stop_tx), std::move(done_rx), std::make_shared<std::atomic<bool>>(false), fence};
    report = std::move(done_tx);
    detector_stop = std::move(stop_rx);
  }
};

TEST(StreamingFlush, OverrunFencesTheRunAndWaitsOnceMore) {
  enum Worker { Silent, Gone, ReportsWhenFenced };
  struct Case {
    Worker worker;
    bool flush_ok;
    std::vector<std::string> err;
  };
  const std::string exceeded =
      "⚠  phrase segmenter flush exceeded 40 ms; fenced_active_run=true; waiting up to 40 ms for worker to stop";
  const std::vector<Case> table{
      {Silent,
       false,
       {exceeded, "⚠  phrase segmenter did not stop after cancellation; reporting completion with the run fenced"}},
      {ReportsWhenFenced, true, {exceeded}},
  };
  for (const auto& c : table) {
    CapturedOutput out;
    StreamSetup setup;
    HandMadeSession hand;
    install_run_fence(*setup.s.context, hand.fence);
    std::thread worker;
    if (c.worker == ReportsWhenFenced) {
      worker = std::thread([&] {
        while (!hand.fence.is_fenced()) std::this_thread::sleep_for(1ms);
        hand.report.send(true);
      });
    }
    const bool ok = flush_streaming(hand.session, HotkeyKind::Enhanced, 500ms, *setup.s.context,
                                    FlushWaits{40ms, c.worker == ReportsWhenFenced ? 10s : 40ms});
    if (worker.joinable()) worker.join();
    out.stop();
    EXPECT_EQ(ok, c.flush_ok);
    EXPECT_TRUE(hand.fence.is_fenced() && hand.fence.stt_cancel->load() && hand.fence.inject_cancel->load());
    EXPECT_TRUE(hand.session.released->load());
    EXPECT_TRUE(hand.detector_stop.try_recv().has_value()) << "the detector was told to stop";
    if (c.worker == ReportsWhenFenced) {
      EXPECT_EQ(out.err_lines(), std::vector<std::string>{exceeded.substr(0, exceeded.find("40 ms;")) +
                                                          "40 ms; fenced_active_run=true; waiting up to 10000 ms for "
                                                          "worker to stop"});
    } else {
      EXPECT_EQ(out.err_lines(), c.err);
    }
    EXPECT_EQ(out.out_lines(), std::vector<std::string>{"○ released after 0.5s (Enhanced) — flushing final phrase"});
  }
}

// A phrase worker still busy when the session settles without it may end any time later; the
// clipboard saved at the press is stale by then, and putting it back would undo what the user
// or a later dictation put there since.
TEST(StreamingFlush, AWorkerGivenUpOnPutsNoOldClipboardBack) {
  CapturedOutput out;
  StreamSetup setup;
  // The phrase's pass holds on until the test lets it go, at the latest when the test ends.
  auto began = std::make_shared<std::atomic<bool>>(false);
  auto go_on = std::make_shared<std::atomic<bool>>(false);
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> flag;
    ~LetGo() { flag->store(true); }
  } let_go{go_on};
  auto stuck = test::text("too late");
  stuck.during = [began, go_on] {
    began->store(true);
    while (!go_on->load()) std::this_thread::sleep_for(1ms);
  };
  setup.script->passes = {stuck};
  PasteStream stream(setup, "copied at the press");
  auto& [injector, capture, busy, session] = stream;
  ASSERT_TRUE(session) << session.error().text();
  const std::weak_ptr<std::atomic<bool>> worker_alive = session->released;  // held by the worker to its end
  const auto within = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };

  // The final cut goes out first, so that the phrase is in its pass when the waits begin.
  session->detector_stop.send(StopMessage{});
  ASSERT_TRUE(within([&] { return began->load(); })) << "the final phrase never reached its pass";
  EXPECT_FALSE(flush_streaming(*session, HotkeyKind::Quick, 500ms, *setup.s.context, FlushWaits{40ms, 40ms}));
  settle_streaming(std::move(*session), HotkeyKind::Quick, 500ms, false, StreamingStop{{}, std::nullopt, false},
                   *setup.s.context, busy);
  ASSERT_TRUE(injector.injector->inject(inject::InjectMode::ClipboardOnly, "a later dictation", false));

  go_on->store(true);
  ASSERT_TRUE(within([&] { return worker_alive.expired(); })) << "the phrase worker never ended";
  out.stop();
  EXPECT_EQ(injector.commands(), (std::vector<std::string>{"snapshot", "clipboard:a later dictation"}));
}

TEST(StreamingFlush, ClosedReportChannelIsNotClean) {
  CapturedOutput out;
  StreamSetup setup;
  HandMadeSession hand;
  hand.report = {};
  EXPECT_FALSE(flush_streaming(hand.session, HotkeyKind::Quick, 0ms, *setup.s.context, FlushWaits{10s, 10s}));
  out.stop();
  EXPECT_EQ(out.err_lines(),
            std::vector<std::string>{"⚠  phrase segmenter stopped without reporting flush completion"});
}

TEST(StreamingSettle, KeepsOrClearsTheIncrementalRecord) {
  struct Case {
    const char* name;
    bool flush_ok;
    bool capture_ok;
    bool recovery;
    std::vector<std::string> out;  // recovery lines and the capture-stop outcome
    bool file_kept;
    std::vector<std::string> err;
  };
  const std::vector<Case> table{
      {"clean", true, true, true, {"succeeded", "[evt] recovery-cleared id=r.krec"}, false, {}},
      {"not_clean", false, true, true, {"succeeded", "[evt] recovery-available id=r.krec"}, true, {}},
      {"no_store", true, true, false, {"succeeded"}, true, {}},
      {"capture_failed",
       true,
       false,
       true,
       {"failed", "[evt] recovery-available id=r.krec"},
       true,
       {"⚠  capture stop failed: audio error in `capture_stop`: device gone"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CapturedOutput out;
    StreamSetup setup;
    HandMadeSession hand;
    install_run_fence(*setup.s.context, hand.fence);
    auto busy = std::make_shared<std::atomic<bool>>(true);
    const auto dir = test_dir(c.name);
    std::filesystem::create_directories(dir);
    const auto record = dir / "r.krec";
    std::ofstream(record) << "x";
    PipelineResult<void> captured;
    if (!c.capture_ok) captured = std::unexpected(PipelineError::audio("capture_stop", "device gone"));
    settle_streaming(std::move(hand.session), HotkeyKind::Enhanced, 2500ms, c.flush_ok,
                     StreamingStop{std::move(captured), SpoolRecord{record}, c.recovery}, *setup.s.context, busy);
    out.stop();
    std::vector<std::string> seen;
    for (const auto& l : out.out_lines()) {
      if (l.find("capture-stop") != std::string::npos)
        seen.push_back(l.find("\"failed\"") != std::string::npos ? "failed" : "succeeded");
      if (l.starts_with("[evt] recovery")) seen.push_back(l);
    }
    EXPECT_EQ(seen, c.out);
    EXPECT_EQ(std::filesystem::exists(record), c.file_kept);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(out.err_lines(), c.err);
    EXPECT_FALSE(busy->load());
    EXPECT_FALSE(setup.fence_installed());
    const auto lines = out.out_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4],
              "[timing] stage=dictation hotkey=enhanced streaming=true audio_ms=2500 stt_ms=0 polish_ms=0 "
              "total_ms=2500 samples=0");
    EXPECT_EQ(lines[lines.size() - 3], "[evt] pipeline-settled");
  }
}

// A sound card whose buffer the test fills; the stop gives nothing back, the close leaves the
// buffer as it is and is noted.
class BufferCapture final : public CaptureDevice {
 public:
  explicit BufferCapture(std::size_t samples = 8'000, float value = 0.0f) : fake(samples, value) {}
  test::FakeBuffer fake;
  std::atomic<bool> closed{false};
  PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) override {
    {
      std::lock_guard g(mutex_);
      on_stream_lost_ = config.on_stream_lost;
    }
    audio::CaptureHandle h;
    h.config = std::move(config);
    h.buffer = fake.buffer;
    h.sample_rate = 16'000;
    h.channels = 1;
    return h;
  }
  PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle&) override { return audio::CapturedAudio{}; }
  PipelineResult<void> close(audio::CaptureHandle&) override {
    closed.store(true);
    return {};
  }
  // As the capture thread does once the stream has gone quiet.
  void lose(const audio::StreamLoss& loss) {
    {
      std::lock_guard g(fake.buffer->mutex);
      fake.buffer->lost = loss;
    }
    std::lock_guard g(mutex_);
    if (on_stream_lost_) on_stream_lost_(loss);
  }

 private:
  std::mutex mutex_;
  std::function<void(const audio::StreamLoss&)> on_stream_lost_;
};

TEST(StreamingWorker, APressDuringTheStreamIsRefusedAndTheReleaseSettles) {
  CapturedOutput out;
  StreamSetup setup;
  setup.script->passes = {test::text("streamed"), test::text("again")};
  setup.s.settings.max_seconds = 60;
  setup.s.settings.no_polish = true;
  setup.s.capture = std::make_shared<BufferCapture>();
  auto ctx = setup.s.context;
  // The worker ends when a channel loses every sender; it holds a command sender itself.
  auto [retry_tx, retry_rx] = channel<RecoveryRetry>();
  setup.s.retries = std::move(retry_rx);
  std::thread worker([s = std::move(setup.s)]() mutable { dictation_worker_main(std::move(s)); });
  auto send = [&](WorkerCommandKind kind, HotkeyKind which) { setup.command_tx.send({kind, which}); };

  send(WorkerCommandKind::Press, HotkeyKind::Quick);
  ASSERT_TRUE(out.wait_out("● recording"));
  send(WorkerCommandKind::Press, HotkeyKind::Enhanced);
  send(WorkerCommandKind::Release, HotkeyKind::Quick);
  ASSERT_TRUE(out.wait_out("[evt] pipeline-settled"));
  send(WorkerCommandKind::Press, HotkeyKind::Quick);  // accepted again: busy was cleared
  ASSERT_TRUE(out.wait_out("session 2"));
  send(WorkerCommandKind::Release, HotkeyKind::Quick);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (test::count_lines(out.out_lines(), "[evt] pipeline-settled") < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second session never settled";
    std::this_thread::sleep_for(5ms);
  }

  retry_tx = {};
  worker.join();
  out.stop();
  const auto lines = out.out_lines();
  const int refused = test::find_line(lines, "already-running");
  const int flushing = test::find_line(lines, "— flushing final phrase");
  const int final_line = test::find_line(lines, "final ⟶ streamed");
  const int timing = test::find_line(lines, "streaming=true");
  ASSERT_GE(refused, 0);
  EXPECT_LT(refused, flushing);
  EXPECT_LT(flushing, final_line);
  EXPECT_LT(final_line, timing);
  EXPECT_EQ(test::count_lines(lines, "[partial]"), 0) << "no live preview while streaming";
  EXPECT_EQ(test::count_lines(lines, "○ released after"), 2) << "only the streaming form of the line";
}

// The desktop shows the microphone in use while the device is open: it closes at the release,
// not once the last phrase has been delivered, and that phrase still holds all audio before it.
TEST(StreamingWorker, TheMicrophoneClosesAtTheReleaseWhileTheLastPhraseIsDelivered) {
  CapturedOutput out;
  StreamSetup setup;
  test::TempDir tmp;
  auto capture = std::make_shared<BufferCapture>(16'000, 0.3f);  // one second
  setup.s.capture = capture;
  std::atomic<bool> closed_while_delivering{false};
  auto pass = test::text("the last phrase");
  pass.during = [&] {
    // Bounded only so that a device that stays open fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!capture->closed.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    closed_while_delivering.store(capture->closed.load());
  };
  setup.script->passes = {pass};
  setup.run_worker(tmp.path(), 12);

  setup.command_tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
  ASSERT_TRUE(out.wait_out("● recording"));
  setup.command_tx.send({WorkerCommandKind::Release, HotkeyKind::Quick});
  ASSERT_TRUE(out.wait_out("[evt] pipeline-settled"));
  setup.end_worker();
  out.stop();

  EXPECT_TRUE(closed_while_delivering.load()) << "the microphone stayed open while the last phrase was delivered";
  {
    std::lock_guard g(setup.script->mutex);
    EXPECT_EQ(setup.script->events, (std::vector<std::string>{"pass:16000", "pass-end"}));
  }
  // A clean flush still clears the record.
  EXPECT_EQ(test::count_lines(out.out_lines(), "[evt] recovery-cleared id="), 1);
}

// A streaming session whose stream was lost delivers what it captured, and says how much that was
// at the end as at the moment the capture noticed.
TEST(StreamingWorker, AStreamLostWhileRecordingIsToldAtOnceAndAtTheEnd) {
  CapturedOutput out;
  StreamSetup setup;
  test::TempDir tmp;
  auto capture = std::make_shared<BufferCapture>(16'000, 0.3f);  // one second
  setup.s.capture = capture;
  setup.script->passes = {test::text("what was said before")};
  setup.run_worker(tmp.path(), 13);

  setup.command_tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
  ASSERT_TRUE(out.wait_out("● recording"));
  capture->lose({{audio::DeviceErrorKind::DeviceNotAvailable, {}}, 1s});
  ASSERT_TRUE(out.wait_err("⚠  audio stream lost after 1.0s"));
  setup.command_tx.send({WorkerCommandKind::Release, HotkeyKind::Quick});
  ASSERT_TRUE(out.wait_out("[evt] pipeline-settled"));
  setup.end_worker();
  out.stop();

  {
    std::lock_guard g(setup.script->mutex);
    EXPECT_EQ(setup.script->events, (std::vector<std::string>{"pass:16000", "pass-end"}));
  }
  EXPECT_GE(test::find_line(out.out_lines(), "final ⟶ what was said before"), 0);
  const auto err = out.err_lines();
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0],
            "⚠  audio stream lost after 1.0s — nothing more is being recorded: The requested device is no longer "
            "available. For example, it has been unplugged.");
  EXPECT_EQ(err[1], "⚠  audio stream lost: only the first 1.0s of the recording were captured");
}

// A sound card that goes on delivering until its stop, a period every few milliseconds through
// the capture's own append rule: 0.25 until `after` is set, then 0.75. Its close fails as when
// the capture thread does not answer, and it goes on delivering.
class FeedingCapture final : public CaptureDevice {
 public:
  static constexpr std::size_t kPeriod = 320;
  audio::SharedSamples buffer = audio::make_shared_samples();
  std::atomic<bool> after{false};
  std::atomic<int> periods_after{0};

  ~FeedingCapture() override { halt(); }
  PipelineResult<audio::CaptureHandle> start(audio::CaptureConfig config) override {
    buffer->samples.reserve(16'000 * 600);
    feeder_ = std::thread([this] {
      while (!stop_.load()) {
        const bool late = after.load();
        audio::append_f32(*buffer, std::vector<float>(kPeriod, late ? 0.75f : 0.25f));
        if (late) ++periods_after;
        std::this_thread::sleep_for(2ms);
      }
    });
    audio::CaptureHandle h;
    h.config = std::move(config);
    h.buffer = buffer;
    h.sample_rate = 16'000;
    h.channels = 1;
    return h;
  }
  PipelineResult<audio::CapturedAudio> stop(audio::CaptureHandle&) override {
    halt();
    audio::CapturedAudio out;
    std::lock_guard guard(buffer->mutex);
    out.raw.swap(buffer->samples);
    out.samples = out.raw;
    return out;
  }
  PipelineResult<void> close(audio::CaptureHandle&) override {
    return std::unexpected(PipelineError::audio("capture_stop", "capture thread did not answer the stop within 5 s"));
  }

 private:
  void halt() {
    stop_.store(true);
    if (feeder_.joinable()) feeder_.join();
  }
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// The phrase worker may take long over the last phrase; what a microphone that did not close at
// the release hears meanwhile was said after it and must not end up in the record a retry would
// type.
TEST(StreamingWorker, NothingCapturedAfterTheReleaseIsKept) {
  CapturedOutput out;
  StreamSetup setup;
  test::TempDir tmp;
  auto capture = std::make_shared<FeedingCapture>();
  setup.s.capture = capture;
  // Every pass waits until audio has gone on arriving well after the release, then fails, so
  // the record is kept for a look.
  auto slow_failure = [&] {
    auto pass = test::failure();
    pass.during = [capture] {
      while (capture->periods_after.load() < 50) std::this_thread::sleep_for(2ms);
    };
    return pass;
  };
  for (int i = 0; i < 8; ++i) setup.script->passes.push_back(slow_failure());
  setup.run_worker(tmp.path(), 11);

  setup.command_tx.send({WorkerCommandKind::Press, HotkeyKind::Quick});
  ASSERT_TRUE(out.wait_out("● recording"));
  const auto heard = [&] {
    std::lock_guard guard(capture->buffer->mutex);
    return capture->buffer->samples.size() >= 16'000;
  };
  while (!heard()) std::this_thread::sleep_for(2ms);
  setup.command_tx.send({WorkerCommandKind::Release, HotkeyKind::Quick});
  ASSERT_TRUE(out.wait_out("— flushing final phrase"));
  capture->after.store(true);
  ASSERT_TRUE(out.wait_out("[evt] pipeline-settled", 60s));

  setup.end_worker();
  out.stop();
  auto records = list_spools(tmp.path() / "recovery");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  auto stored = read_spool_samples(*test::fixed_key(11), records->front());
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_GE(stored->size(), 16'000u);
  EXPECT_EQ(std::count(stored->begin(), stored->end(), 0.75f), 0) << "of " << stored->size() << " samples";
}

}  // namespace
}  // namespace korin::daemon
