// The fixture worker end to end on its thread, with a scripted injector worker.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture/fixture_worker.hpp"
#include "korin/testing/capture_stdout.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using inject::InjectMode;

using testing_support::capture_stdout;

// A stand-in for the injector thread: records what it was asked to deliver and answers as
// scripted.
struct FakeInjector {
  // Guards deliveries and held, which the injector thread appends to while a test may be reading
  // them. fail_with and hold are read without it, so a test sets both before start() runs.
  std::mutex mutex;
  std::vector<std::string> deliveries;      // "<command>:<text>"
  std::vector<inject::HeldModifiers> held;  // of each typing or paste
  std::string fail_with;                    // non-empty: every delivery fails with this text
  std::shared_future<void> hold;            // when valid, every delivery waits for it
  // Ready once the injector made by start() is gone and its thread, which uses this object,
  // has been joined: an injection the worker gave up on runs on after the worker ends.
  std::shared_future<void> gone;

  FakeInjector() = default;
  // The injector thread captures this, so the object has to stay at one address for as long as
  // that thread lives.
  FakeInjector(const FakeInjector&) = delete;
  FakeInjector& operator=(const FakeInjector&) = delete;
  // Waits for the injector thread, which still uses the members of this object. gone is valid only
  // after start(); a fake that was never started, as when with_injector is false, has nothing to
  // wait for, and waiting on an invalid future is undefined.
  ~FakeInjector() {
    if (gone.valid()) gone.wait();
  }

  // Starts a thread that answers commands one at a time until it receives StopWorker or an empty
  // result. Call it once per fake: a second call would overwrite gone, and the destructor would
  // then wait for the later thread only.
  std::shared_ptr<inject::Injector> start() {
    auto [tx, rx] = channel<inject::InjectCommand>();
    std::thread worker([this, rx = std::move(rx)]() mutable {
      while (auto command = rx.recv()) {
        if (std::holds_alternative<inject::StopWorker>(*command)) return;
        auto answer = [&](const char* what, const std::string& text, const inject::ReplySender<void>& reply) {
          // Waits before taking the mutex, not under it. In the timeout test run_worker() locks
          // the mutex to copy deliveries while this wait is still pending, and the promise is
          // fulfilled only after run_worker() returns, so waiting under the lock would deadlock.
          if (hold.valid()) hold.wait();
          {
            // The delivery is recorded before the reply goes out, so whoever has seen the answer
            // can count on finding the entry, for failed deliveries too.
            std::lock_guard guard(mutex);
            deliveries.push_back(std::string(what) + ":" + text);
          }
          if (fail_with.empty()) {
            reply.send({});
          } else {
            reply.send(fail(fail_with));
          }
        };
        // Called before answer(), so the modifiers are on record even while hold keeps the
        // delivery itself waiting. SetClipboard has no such step and leaves no entry, so held can
        // be shorter than deliveries.
        const auto held_as = [&](inject::HeldModifiers how) {
          std::lock_guard guard(mutex);
          held.push_back(how);
        };
        if (auto* t = std::get_if<inject::TypeText>(&*command)) {
          held_as(t->held);
          answer("type", t->text, t->reply);
        }
        if (auto* p = std::get_if<inject::PasteText>(&*command)) {
          held_as(p->held);
          // The restore flag becomes part of the recorded name, so a paste that drops it shows up
          // as "paste:hello world" instead of "paste+restore:hello world".
          answer(p->restore ? "paste+restore" : "paste", p->text, p->reply);
        }
        if (auto* c = std::get_if<inject::SetClipboard>(&*command)) answer("clipboard", c->text, c->reply);
      }
    });
    // The deleter below shares ownership of the promise, which therefore outlives start() and
    // lasts until the injector is deleted.
    auto released = std::make_shared<std::promise<void>>();
    gone = released->get_future().share();
    return std::shared_ptr<inject::Injector>(new inject::Injector(std::move(tx), std::move(worker)),
                                             [released](inject::Injector* injector) {
                                               delete injector;  // joins the thread
                                               // Must come after the delete: gone then means that
                                               // the thread has been joined, and the fake may be
                                               // destroyed or read without its mutex.
                                               released->set_value();
                                             });
  }
};

// The modes are given by name, as the live settings store them, so a test can also pass a name
// that is no mode at all.
RuntimeConfig live_config(std::string quick_mode = "clipboard", std::string enhanced_mode = "clipboard") {
  RuntimeConfig c;
  c.hotkey = "F8";
  c.inject_mode_quick = std::move(quick_mode);
  c.inject_mode_enhanced = std::move(enhanced_mode);
  return c;
}

// One worker run with its defaults. The modes inside config are the live settings; quick_mode and
// enhanced_mode are the start-up values, used when a live name can't be read as a mode.
struct Scenario {
  std::string transcript = "hello world";
  ActivationMode activation = ActivationMode::HoldToTalk;
  bool emit_transcripts = true;
  bool with_injector = true;
  RuntimeConfig config = live_config();
  InjectMode quick_mode = InjectMode::ClipboardPaste;
  InjectMode enhanced_mode = InjectMode::ClipboardPaste;
  std::chrono::milliseconds inject_timeout = 2s;
};

// Action records shortened to "action/outcome/reason/hotkey"; other lines as printed.
std::vector<std::string> summarize(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  constexpr std::string_view kPrefix = "[evt-telemetry] ";
  for (std::string line; std::getline(in, line);) {
    // Lines without the telemetry prefix are kept whole and in place, so the result still shows
    // how records and printed lines interleave.
    if (!line.starts_with(kPrefix)) {
      lines.push_back(line);
      continue;
    }
    auto record = nlohmann::json::parse(line.substr(kPrefix.size()));
    std::map<std::string, std::string> f;
    // Each field is a pair of a name and an object whose "value" must be a string; another type
    // makes get() throw. A record without one of the four names below leaves that part empty,
    // because operator[] on the map inserts an empty string.
    for (const auto& field : record["fields"]) f[field[0]] = field[1]["value"].get<std::string>();
    lines.push_back(f["action"] + "/" + f["action_outcome"] + "/" + f["reason"] + "/" + f["hotkey"]);
  }
  return lines;
}

struct Run {
  std::vector<std::string> lines;
  std::vector<std::string> deliveries;
};

// Runs the worker over a fixed list of commands and returns once its thread has ended. The default
// fake is used when the caller passes none; a caller that needs held or gone passes its own. If
// the worker gave up on an injection, the returned deliveries may lack it, so such a test reads
// the fake after waiting for gone.
Run run_worker(Scenario s, const std::vector<WorkerCommand>& commands, FakeInjector* fake = nullptr) {
  Runtime runtime(2);
  FakeInjector default_fake;
  if (fake == nullptr) fake = &default_fake;
  // The worker is started and joined inside the capture, so what it prints up to its end is in
  // out.
  std::string out = capture_stdout([&] {
    auto [tx, rx] = channel<WorkerCommand>();
    auto context = std::make_shared<IpcContext>(tx, std::nullopt, std::nullopt, s.config);
    FixtureWorkerSetup setup{
        .runtime = &runtime,
        .commands = std::move(rx),
        .transcript = s.transcript,
        .inject_timeout = s.inject_timeout,
        .context = context,
        .injector = s.with_injector ? fake->start() : nullptr,
        .emit_transcripts = s.emit_transcripts,
        .activation_mode = s.activation,
        .quick_mode = s.quick_mode,
        .enhanced_mode = s.enhanced_mode,
    };
    // The commands are queued in full before the worker thread exists, so their order and the
    // outcome don't depend on timing.
    for (const auto& c : commands) tx.send(c);
    // The worker must end once every sender is gone: the context holds one too.
    tx = {};
    // setup.context points to the same object and lives on in the worker, so dropping the local
    // pointer alone would leave this sender open and the join below would never return.
    context->worker_tx = {};
    context.reset();
    std::thread worker([setup = std::move(setup)]() mutable { fixture_worker_main(std::move(setup)); });
    worker.join();
  });
  // Needed even after the join: an injection that timed out can still be appending on the
  // injector's thread.
  std::lock_guard guard(fake->mutex);
  return {summarize(out), fake->deliveries};
}

constexpr WorkerCommand press(HotkeyKind k = HotkeyKind::Quick) { return {WorkerCommandKind::Press, k}; }
constexpr WorkerCommand release(HotkeyKind k = HotkeyKind::Quick) { return {WorkerCommandKind::Release, k}; }
// Always carries Quick, which is why a refused auto-stop is expected with "quick" at its end.
constexpr WorkerCommand auto_stop() { return {WorkerCommandKind::AutoStop, HotkeyKind::Quick}; }

TEST(FixtureWorker, HoldToTalkSessionPrintsTheWholeSequenceAndInjects) {
  auto run = run_worker({}, {press(), release()});
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "capture-start/succeeded/none/quick",
                           "[evt] recording",
                           "● recording (fixture · Quick) — release to emit",
                           "[evt] idle",
                           "capture-stop/succeeded/none/quick",
                           "final ⟶ hello world",
                           "pipeline-complete/succeeded/none/quick",
                           "✓ injected (ClipboardPaste)",
                           "[evt] fixture-done",
                       }));
  EXPECT_EQ(run.deliveries, std::vector<std::string>{"paste+restore:hello world"});
}

// Brings its own fake because Run carries the deliveries but not the held modifiers.
TEST(FixtureWorker, TheSessionsDeliveryWaitsForTheHotkeysModifiers) {
  FakeInjector fake;
  run_worker({}, {press(), release()}, &fake);
  std::lock_guard guard(fake.mutex);
  EXPECT_EQ(fake.held, std::vector<inject::HeldModifiers>{inject::HeldModifiers::AwaitRelease});
}

TEST(FixtureWorker, BlankTranscriptsInjectNothing) {
  // U+3000 is the ideographic space, three bytes in UTF-8, so a trim that knows only ASCII blanks
  // would fail the last case.
  for (std::string transcript : {"", " \n\t ", "\u3000"}) {
    Scenario s;
    s.transcript = transcript;
    auto run = run_worker(s, {press(), release()});
    // One line fewer than a full session: the five lines up to capture-stop, the notice, the
    // record and fixture-done. It is an assertion because the indexing below would run past a
    // shorter vector.
    ASSERT_EQ(run.lines.size(), 8u) << transcript;
    EXPECT_EQ(run.lines[5], "(empty fixture transcript — nothing to inject)");
    EXPECT_EQ(run.lines[6], "pipeline-complete/ignored/silent-capture/quick");
    EXPECT_EQ(run.lines[7], "[evt] fixture-done");
    EXPECT_TRUE(run.deliveries.empty());
  }
}

TEST(FixtureWorker, TranscriptIsTrimmedAndLinesFollowTheEmissionFlag) {
  Scenario s;
  s.transcript = "  two words \n";
  // Turning emission off removes only the printed transcript; the delivery below still takes
  // place, with the trimmed text.
  s.emit_transcripts = false;
  auto run = run_worker(s, {press(), release()});
  EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "final ⟶ two words"), 0);
  EXPECT_EQ(run.deliveries, std::vector<std::string>{"paste+restore:two words"});
}

TEST(FixtureWorker, CommandsWithoutAMatchingSessionAreRefused) {
  struct Case {
    const char* name;
    ActivationMode activation;
    std::vector<WorkerCommand> commands;
    std::vector<std::string> refusals;  // the records that are not part of a session
    // Compared with both the "recording" and the "fixture-done" counts, so a session that starts
    // without finishing fails as well.
    int sessions;
  };
  // In the third case the Enhanced press is refused, yet the Enhanced release ends the Quick
  // session, so one refusal and one session remain. In the tap case with four commands the first
  // press starts the session, both releases pass without a record, and the Enhanced press ends it.
  const std::vector<Case> cases = {
      {"release without session", ActivationMode::HoldToTalk, {release()}, {"hotkey-observed/ignored/unknown/quick"}, 0},
      {"auto-stop without session", ActivationMode::HoldToTalk, {auto_stop()}, {"hotkey-observed/ignored/unknown/quick"}, 0},
      {"second press while holding",
       ActivationMode::HoldToTalk,
       {press(), press(HotkeyKind::Enhanced), release(HotkeyKind::Enhanced)},
       {"hotkey-observed/ignored/already-running/enhanced"},
       1},
      {"auto-stop ends a session", ActivationMode::HoldToTalk, {press(), auto_stop(), release()},
       {"hotkey-observed/ignored/unknown/quick"}, 1},
      {"tap: releases are silent", ActivationMode::TapToToggle, {release(), press(), release(), press(HotkeyKind::Enhanced)},
       {}, 1},
      {"tap: auto-stop without session", ActivationMode::TapToToggle, {auto_stop()},
       {"hotkey-observed/ignored/unknown/quick"}, 0},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.activation = c.activation;
    auto run = run_worker(s, c.commands);
    std::vector<std::string> refusals;
    for (const auto& l : run.lines) {
      if (l.starts_with("hotkey-observed/")) refusals.push_back(l);
    }
    EXPECT_EQ(refusals, c.refusals) << c.name;
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "[evt] fixture-done"), c.sessions) << c.name;
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "[evt] recording"), c.sessions) << c.name;
  }
}

TEST(FixtureWorker, SessionKeepsTheHotkeyOfItsPress) {
  Scenario s;
  s.enhanced_mode = InjectMode::ClipboardOnly;
  s.config = live_config("clipboard", "clipboard-only");
  // The release names Quick, but the session was opened by Enhanced. Quick is still set to
  // ClipboardPaste, so a worker that took the hotkey from the release would deliver
  // "paste+restore:" instead of "clipboard:".
  auto run = run_worker(s, {press(HotkeyKind::Enhanced), release(HotkeyKind::Quick)});
  EXPECT_EQ(run.lines[2], "● recording (fixture · Enhanced) — release to emit");
  EXPECT_EQ(run.lines[4], "capture-stop/succeeded/none/enhanced");
  EXPECT_EQ(run.lines[7], "✓ injected (ClipboardOnly)");
  EXPECT_EQ(run.deliveries, std::vector<std::string>{"clipboard:hello world"});
}

TEST(FixtureWorker, InjectModeComesFromTheLiveSettingsWithStartupFallback) {
  struct Case {
    std::string live_quick;
    InjectMode startup_quick;
    std::string delivery;
    std::string shown;
  };
  // In each row the live name and the start-up mode would lead to different deliveries, so the
  // result shows which one was used. "keystroke" and "clipboard" win over the start-up value;
  // "not-a-mode" can't be parsed and gives way to ClipboardOnly.
  const std::vector<Case> cases = {
      {"keystroke", InjectMode::ClipboardPaste, "type:hello world", "✓ injected (Keystroke)"},
      {"not-a-mode", InjectMode::ClipboardOnly, "clipboard:hello world", "✓ injected (ClipboardOnly)"},
      {"clipboard", InjectMode::Keystroke, "paste+restore:hello world", "✓ injected (ClipboardPaste)"},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.config = live_config(c.live_quick);
    s.quick_mode = c.startup_quick;
    auto run = run_worker(s, {press(), release()});
    EXPECT_EQ(run.deliveries, std::vector<std::string>{c.delivery}) << c.live_quick;
    EXPECT_EQ(run.lines[7], c.shown) << c.live_quick;
  }
}

TEST(FixtureWorker, WithoutAnInjectorTheSessionStillEnds) {
  Scenario s;
  s.with_injector = false;
  auto run = run_worker(s, {press(), release()});
  EXPECT_EQ(run.lines.back(), "[evt] fixture-done");
  // The transcript stands directly before fixture-done, so neither a pipeline-complete record nor
  // an injection line comes between them.
  EXPECT_EQ(run.lines[run.lines.size() - 2], "final ⟶ hello world");
}

TEST(FixtureWorker, FailedAndLateInjectionsAreRecorded) {
  {
    FakeInjector fake;
    fake.fail_with = "xdo type: broken";
    // Two sessions on one worker: the first failure must not keep the second from running, hence
    // the counts of 2.
    auto run = run_worker({}, {press(), release(), press(), release()}, &fake);
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "pipeline-complete/failed/inject-failed/quick"), 2);
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "[evt] fixture-done"), 2);
  }
  {
    FakeInjector fake;
    std::promise<void> overrun;  // the injection answers only once the worker has given up on it
    fake.hold = overrun.get_future().share();
    Scenario s;
    s.inject_timeout = 20ms;
    auto run = run_worker(s, {press(), release()}, &fake);
    // Lets the held delivery go on. Without this the wait for gone below would never end, since
    // the injector's thread would still be waiting on hold.
    overrun.set_value();
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "pipeline-complete/timed-out/inject-failed/quick"), 1);
    EXPECT_EQ(run.lines.back(), "[evt] fixture-done");
    // The overrun injection runs on to its end.
    fake.gone.wait();
    // No lock is needed once gone is ready, because the thread has been joined. The text was
    // delivered although the worker had already recorded a timeout.
    EXPECT_EQ(fake.deliveries, std::vector<std::string>{"paste+restore:hello world"});
  }
}

}  // namespace
}  // namespace korin::daemon
