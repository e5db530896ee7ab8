// The worker's command logic against scripted facilities, through the real handle.
#include "worker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "fake_facilities.hpp"
#include "korin/core/log.hpp"

namespace korin::inject {
namespace {

using testing::Script;
using Log = std::vector<std::string>;

// Each test gets a fixture of its own, so the log, the call counts and the planted failures start
// empty. The test and the fake facilities share one Script: the test plants behaviour in it, the
// worker's calls leave their trace there. The injector is declared after the script and so is
// destroyed before it.
struct WorkerFixture : ::testing::Test {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Injector> injector;

  void SetUp() override {
    auto started = start_injector(testing::fake_opener(script));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    injector = std::move(*started);
  }

  // Makes the given calls of one operation fail. Calls are numbered from 1 over the script's life,
  // counting those already made and those that failed; only clearing `calls` starts again at 1. A
  // second call for the same operation replaces its set, while sets of other operations stay.
  void fail(const std::string& op, std::set<int> calls) { script->failures[op] = std::move(calls); }
};

// The ASSERT leaves only this helper, not the calling test, but it keeps error() from being read
// on a result that holds a value.
void expect_worker_error(const PipelineResult<void>& result, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PipelineErrorKind::Inject);
  EXPECT_EQ(result.error().stage, "worker");
  EXPECT_EQ(result.error().message, message);
}

// The text is 11 bytes (1+2+3+4+1) but five characters, so five type calls show that it is split
// by UTF-8 character and not by byte. The restore flag is true here, yet no "read" appears: typing
// leaves the clipboard alone.
TEST_F(WorkerFixture, TypesEachCharacterSeparatelyInKeystrokeAndAccessibility) {
  for (InjectMode mode : {InjectMode::Keystroke, InjectMode::Accessibility}) {
    script->log.clear();
    ASSERT_TRUE(injector->inject(mode, "aé日🙂\n", true).has_value());
    EXPECT_EQ(script->snapshot_log(),
              (Log{"prepare aé日🙂\n", "type a", "type é", "type 日", "type 🙂", "type \n", "finish"}));
  }
}

// Around every delivery's keys, and only there: set aside before the first, back after the last.
TEST_F(WorkerFixture, HeldModifiersAreSetAsideForTheKeysOfADelivery) {
  using Steps = std::vector<std::pair<std::string, std::size_t>>;
  // Each step pairs an event with the number of log entries made before it. For typing "hello",
  // "back" at 7 means after prepare, five characters and finish; for the paste, the set comes
  // first, so the modifiers go aside at 1 and return at 1 + 5 = 6.
  const struct {
    InjectMode mode;
    HeldModifiers held;
    Steps steps;
  } cases[] = {
      // prepare, five characters, finish
      {InjectMode::Keystroke, HeldModifiers::SetAside, {{"aside", 0}, {"back", 7}}},
      {InjectMode::Accessibility, HeldModifiers::AwaitRelease, {{"aside waiting", 0}, {"back", 7}}},
      // set, then prepare, press, click, release, finish
      {InjectMode::ClipboardPaste, HeldModifiers::AwaitRelease, {{"aside waiting", 1}, {"back", 6}}},
      {InjectMode::ClipboardOnly, HeldModifiers::AwaitRelease, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_name(c.mode));
    script->log.clear();
    script->modifiers.clear();
    ASSERT_TRUE(injector->inject_cancellable(c.mode, "hello", false, nullptr, {}, c.held).has_value());
    EXPECT_EQ(script->modifiers, c.steps);
  }
  // A failed Control press still gives them back.
  script->log.clear();
  script->modifiers.clear();
  // Only the paste case above pressed a key, so this names press 2. Taking it from the count keeps
  // it on the next press if cases are added.
  fail("press", {script->calls["press"] + 1});
  EXPECT_FALSE(injector->inject(InjectMode::ClipboardPaste, "x", false).has_value());
  // Set is entry 1, then prepare, the failed press and finish bring the log to 4 before the
  // modifiers return. A plain "aside" shows that inject() without a held argument does not wait
  // for release.
  EXPECT_EQ(script->modifiers, (Steps{{"aside", 1}, {"back", 4}}));
  // No key, nothing to set aside: an empty text, a preflight, a typing cancelled before it began.
  script->modifiers.clear();
  // The planted failure names press 2 only and this preflight makes press 3, so it succeeds. It
  // does press and release Control, but without setting modifiers aside.
  ASSERT_TRUE(injector->preflight(InjectMode::Keystroke).has_value());
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // The flag is already true, so the command ends before prepare and never reaches the modifiers.
  EXPECT_FALSE(injector->inject_cancellable(InjectMode::Keystroke, "abc", false, cancel).has_value());
  ASSERT_TRUE(injector->inject(InjectMode::Keystroke, "", false).has_value());
  EXPECT_TRUE(script->modifiers.empty());
}

TEST_F(WorkerFixture, CancelStopsBetweenCharactersAndKeepsWhatWasTyped) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Set from inside the second character: the third must not be typed.
  script->on_type = [&, count = 0](std::string_view) mutable {
    // The hook runs on the worker's thread inside the type call, so the flag changes at an exact
    // point and the test needs no timing.
    if (++count == 2) cancel->store(true);
  };
  expect_worker_error(injector->inject_cancellable(InjectMode::Keystroke, "abc", false, cancel), "cancelled");
  // "finish" is there although the typing was cut short: once prepare has run, a cancel still goes
  // through the closing step.
  EXPECT_EQ(script->snapshot_log(), (Log{"prepare abc", "type a", "type b", "finish"}));
}

// With the flag set from the start not even prepare or finish is logged, unlike a cancel midway.
// The same flag, still true, is then handed to a paste, which runs all its steps and succeeds.
TEST_F(WorkerFixture, CancelSetBeforehandTypesNothingButDoesNotStopAPaste) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  expect_worker_error(injector->inject_cancellable(InjectMode::Keystroke, "abc", false, cancel), "cancelled");
  EXPECT_TRUE(script->snapshot_log().empty());

  ASSERT_TRUE(injector->inject_cancellable(InjectMode::ClipboardPaste, "abc", false, cancel).has_value());
  EXPECT_EQ(script->snapshot_log(),
            (Log{"set abc", "prepare v", "press Control_L", "click v", "release Control_L", "finish"}));
}

TEST_F(WorkerFixture, StoppedProgressEndsTypingAndCountsWhatWasTyped) {
  auto progress = std::make_shared<TypingProgress>();
  std::size_t stopped_at = 0;
  // Stopped from inside the second character, as a caller whose budget ran out.
  script->on_type = [&, count = 0](std::string_view) mutable {
    // stop() returns the count of characters, and from inside the second type call it already
    // gives 2: a character is counted before its keys are sent, so one in progress is included.
    if (++count == 2) stopped_at = progress->stop();
  };
  expect_worker_error(injector->inject_cancellable(InjectMode::Keystroke, "abc", false, nullptr, progress),
                      "cancelled");
  EXPECT_EQ(stopped_at, 2u);
  // The count must not move after stop() has returned it, since a caller may already have acted on
  // that number.
  EXPECT_EQ(progress->typed(), 2u);
  EXPECT_EQ(script->snapshot_log(), (Log{"prepare abc", "type a", "type b", "finish"}));

  auto whole = std::make_shared<TypingProgress>();
  ASSERT_TRUE(injector->inject_cancellable(InjectMode::Keystroke, "日本\n", false, nullptr, whole).has_value());
  // Seven bytes but three characters: progress counts characters, and the newline is one of them.
  EXPECT_EQ(whole->typed(), 3u);
}

// A wait of the keys for a spare keycode is the typing's pace: its caller hears of it before it
// begins, and of nothing once the text is done.
TEST_F(WorkerFixture, TheKeysWaitsForSpareKeycodesReachTheCallersProgress) {
  using namespace std::chrono_literals;
  auto progress = std::make_shared<TypingProgress>();
  script->on_type = [&](std::string_view text) {
    // Stands in for the keys announcing a wait: none for "a", 8 s for "b" and 3 s for "c". Nothing
    // really sleeps; the progress just adds the announced times, 8 + 3 = 11 s.
    if (text != "a") script->wait_notice(text == "b" ? 8s : 3s);
  };
  ASSERT_TRUE(injector->inject_cancellable(InjectMode::Keystroke, "abc", false, nullptr, progress).has_value());
  EXPECT_EQ(progress->waited(), 11s);
  // The notice is set and cleared from the worker's side, hence the lock. It has to be empty once
  // the command has replied, or a later wait would be counted on the progress of a finished
  // command.
  std::lock_guard lock(script->mutex);
  EXPECT_FALSE(script->wait_notice);
}

TEST_F(WorkerFixture, TheKeyboardIsTidiedOnceDueWhileNoCommandComes) {
  using namespace std::chrono_literals;
  {
    // The worker is already running and may be looking at the due time, so it is changed under the
    // script's lock.
    std::lock_guard lock(script->mutex);
    script->tidy_due = std::chrono::steady_clock::now() + 1h;
  }
  // A command that comes first is served first.
  ASSERT_TRUE(injector->inject(InjectMode::ClipboardOnly, "x", false).has_value());
  EXPECT_EQ(script->snapshot_log(), (Log{"set x"}));
  {
    std::lock_guard lock(script->mutex);
    script->tidy_due = std::chrono::steady_clock::now();
  }
  // The worker is waiting for the first due time still: the next command wakes it, and it
  // tidies as soon as it waits again.
  ASSERT_TRUE(injector->inject(InjectMode::ClipboardOnly, "y", false).has_value());
  // The tidy comes after the reply to "y", so inject() returning does not mean it has happened.
  // The loop polls for the third log entry; the 30 s only bound a failing run.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (script->snapshot_log().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(script->snapshot_log(), (Log{"set x", "set y", "tidy"}));
}

// A failed call is logged too, so "type b" is the attempt that broke. "c" is not tried, and finish
// still runs.
TEST_F(WorkerFixture, TypeErrorStopsTyping) {
  fail("type", {2});
  expect_worker_error(injector->inject(InjectMode::Keystroke, "abc", false), "type: type broke");
  EXPECT_EQ(script->snapshot_log(), (Log{"prepare abc", "type a", "type b", "finish"}));
}

TEST_F(WorkerFixture, PasteStepsAndRestore) {
  // One paste with its planted failures, the calls it must make and the clipboard it must leave.
  // In `before`, no value means a clipboard without text; in `failures`, the call numbers are
  // those within the case.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // clipboard text before the paste
    bool restore;
    std::map<std::string, std::set<int>> failures;
    std::string_view error;  // empty: success
    Log steps;
    std::optional<std::string> after;
  };
  // The combination is readied like a text of "v" around its keys.
  const std::string prep = "prepare v";
  const std::string combo = "press Control_L";
  const std::string done = "finish";
  // The steps list attempts, failed ones included. In the failed set case, "set new" is set call 1
  // and breaks, so "old" never left the clipboard, and "set old" is call 2. In the failed restore
  // case call 2 breaks instead: the paste succeeded, so the result is a success and "new" stays.
  const Case cases[] = {
      {"restores the previous text",
       "old",
       true,
       {},
       "",
       {"read", "set new", prep, combo, "click v", "release Control_L", done, "set old"},
       "old"},
      {"without restore the text stays",
       "old",
       false,
       {},
       "",
       {"set new", prep, combo, "click v", "release Control_L", done},
       "new"},
      {"an empty clipboard leaves the pasted text",
       std::nullopt,
       true,
       {},
       "",
       {"read", "set new", prep, combo, "click v", "release Control_L", done},
       "new"},
      {"an unreadable clipboard is no snapshot",
       "old",
       true,
       {{"read", {1}}},
       "",
       {"read", "set new", prep, combo, "click v", "release Control_L", done},
       "new"},
      {"a failed set sends no key and still restores",
       "old",
       true,
       {{"set", {1}}},
       "clipboard set: set broke",
       {"read", "set new", "set old"},
       "old"},
      {"a failed press sends no release",
       "old",
       true,
       {{"press", {1}}},
       "press modifier: press broke",
       {"read", "set new", prep, combo, done, "set old"},
       "old"},
      {"a failed click still releases Control",
       "old",
       true,
       {{"click", {1}}},
       "click v: click broke",
       {"read", "set new", prep, combo, "click v", "release Control_L", done, "set old"},
       "old"},
      {"a failed click and release reply the click",
       "old",
       false,
       {{"click", {1}}, {"release", {1}}},
       "click v: click broke",
       {"set new", prep, combo, "click v", "release Control_L", done},
       "new"},
      {"a failed release alone",
       "old",
       false,
       {{"release", {1}}},
       "release modifier: release broke",
       {"set new", prep, combo, "click v", "release Control_L", done},
       "new"},
      {"a failed restore does not change the result",
       "old",
       true,
       {{"set", {2}}},
       "",
       {"read", "set new", prep, combo, "click v", "release Control_L", done, "set old"},
       "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // One worker serves all the cases and shares this state, so it is reset under the lock.
      std::lock_guard lock(script->mutex);
      script->log.clear();
      // Restarts the numbering, so that {1} in a case means its own first call, whatever the cases
      // before it did.
      script->calls.clear();
      script->failures = c.failures;
      script->clipboard = c.before;
    }
    auto result = injector->inject(InjectMode::ClipboardPaste, "new", c.restore);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      expect_worker_error(result, c.error);
    }
    EXPECT_EQ(script->snapshot_log(), c.steps);
    EXPECT_EQ(script->clipboard, c.after);
  }
}

TEST_F(WorkerFixture, EveryPasteWaitsForTheTargetsFetch) {
  script->clipboard = "old";
  ASSERT_TRUE(injector->inject(InjectMode::ClipboardPaste, "new", true).has_value());
  EXPECT_EQ(script->fetch_waits, 1);
  ASSERT_TRUE(injector->inject(InjectMode::ClipboardPaste, "new", false).has_value());
  EXPECT_EQ(script->fetch_waits, 2);  // with nothing to restore too: only a fetch says it was taken
}

// The log ends at "finish" with no "set old", even with restore on and "old" already read. Putting
// it back would break the promise in the error message that the text is on the clipboard.
TEST_F(WorkerFixture, APasteTheTargetDoesNotTakeFailsAndLeavesTheText) {
  // Whether or not there is something to put back: the text stays for the user to paste by hand.
  script->fetch = PasteFetch::NotTaken;
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "with restore" : "phrase paste");
    {
      std::lock_guard lock(script->mutex);
      script->log.clear();
      script->clipboard = "old";
    }
    expect_worker_error(injector->inject(InjectMode::ClipboardPaste, "new", restore),
                        "paste: the focused window had not taken the paste within 1 s; the text is on the clipboard");
    EXPECT_EQ(script->clipboard, "new");
    const Log steps =
        restore ? Log{"read", "set new", "prepare v", "press Control_L", "click v", "release Control_L", "finish"}
                : Log{"set new", "prepare v", "press Control_L", "click v", "release Control_L", "finish"};
    EXPECT_EQ(script->snapshot_log(), steps);
  }
}

// Another client took the selection over before the target fetched it: the target's fetch, if
// any, went there. A copy of our text there is a paste sent, said once; anything else is none.
TEST_F(WorkerFixture, APasteTakenOverCountsAsSentOnlyWithTheTextThere) {
  const std::string said =
      "⚠  paste could not be confirmed: a clipboard manager took the clipboard over; the text stays on the "
      "clipboard\n";
  struct Case {
    const char* name;
    std::optional<std::string> served;  // by the new owner
    bool sent;
  };
  // "NEW" differs from the pasted "new" only in case and is still no copy: the new owner's text
  // must match exactly. The sent case stands first, but the other two give no notice, so they
  // would not use up the single one.
  const Case cases[] = {
      {"a copy", "new", true},
      {"another text", "NEW", false},
      {"no text", std::nullopt, false},
  };
  ASSERT_TRUE(log::set_filter("inject=debug"));
  // Turns logging off again however the test ends, also when an ASSERT returns early; the filter
  // would otherwise carry over into other tests.
  struct Quiet {
    ~Quiet() { log::set_filter("off"); }
  } quiet;
  script->fetch = PasteFetch::TakenOver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script->taken_over_with = c.served;
    // The second paste through the same injector shows that the notice moves from standard error
    // to the debug log and is not repeated.
    for (int paste = 1; paste <= 2; ++paste) {
      {
        std::lock_guard lock(script->mutex);
        script->log.clear();
        script->clipboard = "old";
      }
      ::testing::internal::CaptureStderr();
      ::testing::internal::CaptureStdout();
      auto result = injector->inject(InjectMode::ClipboardPaste, "new", true);
      // Both captures end before anything is checked, since a capture must be closed before the
      // next round can start another.
      const std::string out = ::testing::internal::GetCapturedStdout();
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (c.sent) {
        EXPECT_TRUE(result.has_value()) << result.error().message;
        // Said on standard error the first time in the injector's life, then in the debug log.
        EXPECT_EQ(err, paste == 1 ? said : "");
        // Both sides are booleans: the debug line must be present on the second paste and absent
        // on the first.
        EXPECT_EQ(out.find("DEBUG") != std::string::npos && out.find("took the clipboard over") != std::string::npos,
                  paste == 2)
            << out;
      } else {
        expect_worker_error(
            result, "paste: the focused window had not taken the paste within 1 s; the text is on the clipboard");
        EXPECT_EQ(err, "");
      }
      // Nothing is put back over what the window may still fetch.
      EXPECT_EQ(script->snapshot_log(), (Log{"read", "set new", "prepare v", "press Control_L", "click v",
                                             "release Control_L", "finish", "read other owner"}));
      // The clipboard holds what the new owner serves, not "old", although restore was asked for
      // and "old" had been read.
      EXPECT_EQ(script->clipboard, c.served);
    }
  }
}

// What the chord took of the keyboard for its key is given back once the wait for the target's
// fetch is over, whatever the paste came to, and before the old clipboard comes back.
TEST_F(WorkerFixture, ThePasteChordsShortcutEndsOnceTheWaitForTheFetchIsOver) {
  using Steps = std::vector<std::pair<std::string, std::size_t>>;
  // The number is again the log length at that moment. "end after 1 waits" at 7 comes after finish
  // but before "set old", which would be entry 8. A failed press skips click and release, giving
  // 5, and a failed key skips the wait, giving 0 waits.
  const struct {
    const char* name;
    std::map<std::string, std::set<int>> failures;
    PasteFetch fetch;
    Steps steps;  // read, set new, then prepare, press, click, release, finish; "set old" after
  } cases[] = {
      {"taken", {}, PasteFetch::Taken, {{"shortcut v", 2}, {"end after 1 waits", 7}}},
      {"not taken", {}, PasteFetch::NotTaken, {{"shortcut v", 2}, {"end after 1 waits", 7}}},
      {"taken over", {}, PasteFetch::TakenOver, {{"shortcut v", 2}, {"end after 1 waits", 7}}},
      {"a failed press", {{"press", {1}}}, PasteFetch::Taken, {{"shortcut v", 2}, {"end after 0 waits", 5}}},
      {"a failed click", {{"click", {1}}}, PasteFetch::Taken, {{"shortcut v", 2}, {"end after 0 waits", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(script->mutex);
      script->log.clear();
      script->calls.clear();
      script->shortcut.clear();
      // The end step names the number of waits so far, so the count must restart for each case.
      script->fetch_waits = 0;
      script->failures = c.failures;
      script->fetch = c.fetch;
      script->clipboard = "old";
    }
    (void)injector->inject(InjectMode::ClipboardPaste, "new", true);
    EXPECT_EQ(script->shortcut, c.steps);
  }
}

// Restore is asked for but has no effect in this mode: there is neither a "read" nor a second set.
// The first set worked, so {2} breaks the next one.
TEST_F(WorkerFixture, ClipboardOnlySetsWithoutKeys) {
  ASSERT_TRUE(injector->inject(InjectMode::ClipboardOnly, "text", true).has_value());
  EXPECT_EQ(script->snapshot_log(), (Log{"set text"}));
  fail("set", {2});
  expect_worker_error(injector->inject(InjectMode::ClipboardOnly, "text", false), "clipboard set: set broke");
}

TEST_F(WorkerFixture, SnapshotNeverFails) {
  script->clipboard = "held";
  EXPECT_EQ(injector->snapshot_clipboard().value(), ClipboardSnapshot::of_text("held"));
  script->clipboard.reset();
  EXPECT_EQ(injector->snapshot_clipboard().value(), std::nullopt);
  // The two snapshots above were reads 1 and 2, the one of the empty clipboard included, so this
  // breaks the next. A failed read gives the same empty value as an empty clipboard, not an error.
  fail("read", {3});
  script->clipboard = "held";
  EXPECT_EQ(injector->snapshot_clipboard().value(), std::nullopt);
}

TEST_F(WorkerFixture, RestoreClipboard) {
  // Having nothing to restore is a success that does not touch the clipboard: no set is made, so
  // "back" below is set call 1 and "again" is call 2.
  ASSERT_TRUE(injector->restore_clipboard(std::nullopt).has_value());
  EXPECT_TRUE(script->snapshot_log().empty());
  ASSERT_TRUE(injector->restore_clipboard(ClipboardSnapshot::of_text("back")).has_value());
  EXPECT_EQ(script->clipboard, std::optional<std::string>("back"));
  fail("set", {2});
  expect_worker_error(injector->restore_clipboard(ClipboardSnapshot::of_text("again")), "clipboard restore: set broke");
}

// Three forms differing in type and item width, so a restore that flattens them to text would be
// noticed. The last value needs its length of 4 spelled out: built from the literal alone, the
// string would end at the first zero byte and hold one byte.
const std::vector<ClipboardForm> kRich{{"text/html", "text/html", 8, "<b>x</b>"},
                                       {"UTF8_STRING", "UTF8_STRING", 8, "x"},
                                       {"application/x-cells", "CARDINAL", 32, std::string("\1\0\0\0", 4)}};

TEST_F(WorkerFixture, ARichClipboardComesBackWithEveryForm) {
  script->forms = kRich;
  ASSERT_TRUE(injector->inject(InjectMode::ClipboardPaste, "new", true).has_value());
  EXPECT_EQ(script->snapshot_log(),
            (Log{"read", "set new", "prepare v", "press Control_L", "click v", "release Control_L", "finish",
                 "set forms text/html UTF8_STRING application/x-cells"}));
  EXPECT_EQ(script->forms, kRich);

  // The streaming session's snapshot and restore keep the same.
  const auto held = injector->snapshot_clipboard().value();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->forms, kRich);
  // Emptied first, so that the forms compared below can only have come from the restore.
  script->forms.clear();
  ASSERT_TRUE(injector->restore_clipboard(held).has_value());
  EXPECT_EQ(script->forms, kRich);
}

TEST_F(WorkerFixture, WhatASnapshotCouldNotKeepIsSaidOnce) {
  const std::string said =
      "clipboard content not kept for after the paste: image/png (more than 10 bytes in all); "
      "only its text comes back";
  ASSERT_TRUE(log::set_filter("inject=warn"));
  struct Quiet {
    ~Quiet() { log::set_filter("off"); }
  } quiet;
  script->clipboard = "old";
  script->not_kept = said;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(injector->inject(InjectMode::ClipboardPaste, "new", true).has_value());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(script->clipboard, "old");  // the text still comes back
  std::size_t lines = 0;
  // Counts the occurrences of the message in the output, stepping one character past each hit.
  // Finding it once would not show that it was said only once.
  for (std::size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
}

TEST_F(WorkerFixture, Preflight) {
  ASSERT_TRUE(injector->preflight(InjectMode::Keystroke).has_value());
  EXPECT_EQ(script->snapshot_log(), (Log{"press Control_L", "release Control_L"}));

  script->log.clear();
  // The first preflight made press 1, so this breaks the second. A Control that was never pressed
  // is not released, hence the single log entry.
  fail("press", {2});
  expect_worker_error(injector->preflight(InjectMode::ClipboardPaste), "preflight press control: press broke");
  EXPECT_EQ(script->snapshot_log(), (Log{"press Control_L"}));

  // The press set {2} is still planted, but this is press 3 and passes. Release was called only
  // once so far, because the failed press skipped it, so {2} is the next one.
  fail("release", {2});
  expect_worker_error(injector->preflight(InjectMode::Accessibility), "preflight release control: release broke");

  script->log.clear();
  ASSERT_TRUE(injector->preflight(InjectMode::ClipboardOnly).has_value());
  EXPECT_TRUE(script->snapshot_log().empty());
}

TEST_F(WorkerFixture, RunsOnKorinInjectAndClosesClipboardThenKeysWhenDropped) {
  std::string thread_name;
  script->on_type = [&](std::string_view) {
    // Linux limits a thread name to 16 bytes with its terminating zero; "korin-inject" takes 13.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
  };
  ASSERT_TRUE(injector->inject(InjectMode::Keystroke, "x", false).has_value());
  EXPECT_EQ(thread_name, "korin-inject");

  // The fixture holds the only handle, so this drops the injector itself. The log can be compared
  // at once, without polling, because the join has already happened.
  injector.reset();  // joins: the facilities are closed by the time it returns
  EXPECT_EQ(script->snapshot_log(), (Log{"prepare x", "type x", "finish", "clipboard closed", "keys closed"}));
}

TEST(WorkerStart, InitialisationFailures) {
  // In a plain TEST, fail() is not the fixture's member but the helper that makes an error Result.
  // An error returned by the opener reaches the caller word for word, under stage thread_init.
  auto refused = start_injector([]() -> Result<Facilities> { return fail("xdo init: no way"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, "thread_init");
  EXPECT_EQ(refused.error().message, "xdo init: no way");

  // An exception leaving a thread's function would end the whole process. Here the caller gets an
  // error instead, with a fixed message: the text "boom" is not passed on.
  auto died = start_injector([]() -> Result<Facilities> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().stage, "thread_ready_channel");
  EXPECT_EQ(died.error().message, "inject thread died before ready");
}

// Unlike a failure planted with failures["type"], which comes back as a "worker" error, a throw
// leaves the command without a reply. The caller must then get a reply_channel error and not wait
// for ever.
TEST(WorkerStart, ExceptionInACommandLosesTheReplyNotTheProcess) {
  auto script = std::make_shared<Script>();
  script->on_type = [](std::string_view) { throw std::runtime_error("synthesizer exploded"); };
  auto injector = start_injector(testing::fake_opener(script));
  ASSERT_TRUE(injector.has_value());
  auto result = (*injector)->inject(InjectMode::Keystroke, "x", false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().stage, "reply_channel");
}

// create() takes no opener, so this goes through the real start-up and not the fakes. X clients
// find their server through DISPLAY, so with it unset the start fails the same way on a machine
// with or without a screen. text() puts kind, stage and message into one line.
TEST(WorkerStart, NoDisplayIsAThreadInitError) {
  unsetenv("DISPLAY");
  auto created = Injector::create();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "inject error in `thread_init`: xdo init: DISPLAY is not set");
}

}  // namespace
}  // namespace korin::inject
