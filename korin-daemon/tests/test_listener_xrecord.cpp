// The listener against a real X server: keys pressed with XTest must arrive through
// RECORD as the right commands, and a server without RECORD must fail with its kind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "korin/core/log.hpp"
#include "listener/global_hotkey_listener.hpp"
#include "test_listener_xvfb.hpp"

using namespace korin;
using namespace korin::daemon;
using korin::listener_testing::XvfbServer;

namespace {

// Commands as "Pq", "Re", ... in arrival order.
class CommandLog {
 public:
  // The returned function keeps a pointer to this log, so the log has to outlive the listener. The
  // tests declare it first, which means it is destroyed only after the listener's thread has been
  // joined.
  HotkeyCommandSink sink() {
    return [this](WorkerCommandKind kind, HotkeyKind which) {
      std::lock_guard g(m_);
      sent_.push_back(std::string(kind == WorkerCommandKind::Press ? "P" : "R") +
                      (which == HotkeyKind::Quick ? "q" : "e"));
      cv_.notify_all();
    };
  }
  // Everything received once `count` commands are in (or the wait gave up).
  std::string wait_for(size_t count) {
    // Returns the whole list, not just the first `count` entries, so a surplus command that is
    // already in spoils the comparison. After a timeout the partial list comes back and the
    // failure shows what did arrive.
    std::unique_lock g(m_);
    cv_.wait_for(g, std::chrono::seconds(20), [&] { return sent_.size() >= count; });
    std::string out;
    for (const auto& s : sent_) out += (out.empty() ? "" : " ") + s;
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

// Runs the listener on its own thread for one test and stops it afterwards.
class RunningListener {
 public:
  using Runner = std::function<std::expected<void, ListenFailure>(const HotkeyListenerOptions&)>;

  // Wraps sink and bindings into a Runner and hands over to the other constructor. The lambda owns
  // both, so they last as long as the thread's function does.
  RunningListener(const std::string& display, HotkeyCommandSink sink, std::vector<HotkeyBinding> bindings)
      : RunningListener(display, [sink = std::move(sink), bindings = std::move(bindings)](const auto& opts) {
          return run_hotkey_listener(sink, bindings, opts);
        }) {}

  // Returns once the listener is ready, has ended or 20 seconds are over. A failed start sets
  // done_ and so ends the wait early, which is why tests must check ready() before sending keys.
  RunningListener(const std::string& display, Runner runner) {
    HotkeyListenerOptions opts;
    opts.display_name = display;
    opts.on_open = [this](XRecordListener& l) {
      std::lock_guard g(m_);
      listener_ = &l;
    };
    opts.on_ready = [this] {
      std::lock_guard g(m_);
      ready_ = true;
      cv_.notify_all();
    };
    // The options are copied into the thread because this local is gone when the constructor
    // returns, while the listener goes on running.
    thread_ = std::thread([this, opts, runner = std::move(runner)] {
      // Runs without holding m_, since on_open and on_ready take the same mutex from inside this
      // call.
      result_ = runner(opts);
      std::lock_guard g(m_);
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock g(m_);
    cv_.wait_for(g, std::chrono::seconds(20), [&] { return ready_ || done_; });
  }
  ~RunningListener() {
    {
      // The lock ends with this block, before the join: the thread needs m_ to set done_, and
      // joining with it held would never finish.
      std::lock_guard g(m_);
      if (listener_ && !done_) listener_->stop();
    }
    thread_.join();
  }
  bool ready() {
    std::lock_guard g(m_);
    return ready_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  XRecordListener* listener_ = nullptr;
  bool ready_ = false;
  bool done_ = false;
  std::expected<void, ListenFailure> result_;
  std::thread thread_;
};

// The name is dereferenced unchecked, so it must be one that listener_key_from_name knows.
HotkeySpec chord(std::string canonical, std::vector<Modifier> mods, const char* main) {
  return HotkeySpec::chord(Chord{std::move(canonical), std::move(mods), *listener_key_from_name(main)});
}

// Redirects a file descriptor into a temporary file for the lifetime of the object.
class CapturedFd {
 public:
  // Keeps a duplicate of the original descriptor in saved_, so that the redirection can be undone
  // later.
  explicit CapturedFd(int fd) : fd_(fd), saved_(::dup(fd)) {
    // mkstemp writes the chosen name into this array, so it has to be writable and path_ can only
    // be taken after the call.
    char name[] = "/tmp/korin-capture-XXXXXX";
    int tmp = ::mkstemp(name);
    path_ = name;
    ::dup2(tmp, fd_);
    ::close(tmp);
  }
  ~CapturedFd() {
    restore();
    ::unlink(path_.c_str());
  }
  // Restores first, because that flushes buffered output into the file. The file is then opened
  // anew by its path and so read from the start.
  std::string finish() {
    restore();
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void restore() {
    // A negative saved_ means the descriptor is already back, which lets the destructor run
    // restore() again after finish().
    if (saved_ < 0) return;
    // Must come before the descriptor is switched back, or text still in the stdio buffers would
    // go to the real output instead of the file.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_;
  std::string path_;
};

}  // namespace

class ListenerOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no Xvfb/xdotool";
    server_ = std::make_unique<XvfbServer>();
    ASSERT_TRUE(server_->ok());
    // With auto-repeat on, a key held during a slow run could add presses of its own, and the
    // exact command lists below would no longer match.
    ASSERT_EQ(server_->run("xset r off"), 0);
  }
  std::unique_ptr<XvfbServer> server_;
};

// In the second case A goes down before right Control and right Shift, so that stretch starts no
// chord and only the closing F8 adds "Pq Rq". The last case has no F8 binding and closes with a
// tap of right Shift, its quick key.
TEST_F(ListenerOnXvfb, KeysArriveAsCommandsInOrder) {
  const struct {
    const char* name;
    std::vector<HotkeyBinding> bindings;
    const char* xdotool;  // ends with a quick F8 tap, so everything before it has arrived
    const char* expected;
  } cases[] = {
      {"single key, repeated presses and pointer motion",
       {{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::F8)}},
       "mousemove 10 10 keydown F8 mousemove 20 20 click 1 keyup F8 keydown F9 keyup F9 key F8",
       "Pq Rq Pq Rq"},
      {"chord ends on modifier release; right shift single",
       {{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::F8)},
        {HotkeyKind::Enhanced, chord("Ctrl+Shift+A", {Modifier::Ctrl, Modifier::Shift}, "KeyA")}},
       "keydown Control_L keydown Shift_L keydown a keyup Shift_L keyup a keyup Control_L "
       "keydown a keydown Control_R keydown Shift_R keyup a keyup Shift_R keyup Control_R key F8",
       "Pe Re Pq Rq"},
      {"modifier single beside a chord on the same modifier",
       {{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::RightShift)},
        {HotkeyKind::Enhanced, chord("Shift+A", {Modifier::Shift}, "KeyA")}},
       "keydown Shift_R keydown a keyup Shift_R keyup a keydown Shift_L keyup Shift_L key Shift_R",
       "Pq Pe Rq Re Pq Rq"},
  };
  for (const auto& c : cases) {
    CommandLog log;
    RunningListener listener(server_->display(), log.sink(), c.bindings);
    ASSERT_TRUE(listener.ready()) << c.name;
    ASSERT_EQ(server_->run(std::string("xdotool ") + c.xdotool), 0) << c.name;
    // Commands are separated by single spaces, so "Pq Rq Pq Rq" has three spaces and gives 4. An
    // empty expectation would still count as 1 and wait out the full timeout.
    size_t count = std::count(c.expected, c.expected + std::strlen(c.expected), ' ') + 1;
    EXPECT_EQ(log.wait_for(count), c.expected) << c.name;
  }
}

TEST_F(ListenerOnXvfb, WorkerChannelReceivesCommands) {
  auto [tx, rx] = channel<WorkerCommand>();
  {
    // Uses the Runner constructor to reach the overload of run_hotkey_listener that takes a
    // channel sender instead of a sink.
    RunningListener listener(server_->display(), [tx](const HotkeyListenerOptions& opts) {
      return run_hotkey_listener(tx, {{HotkeyKind::Enhanced, HotkeySpec::single(LegacyKey::F8)}}, opts);
    });
    ASSERT_TRUE(listener.ready());
    ASSERT_EQ(server_->run("xdotool key F8"), 0);
    // The wait is bounded, so a lost command fails the assertion below instead of hanging the
    // test.
    auto first = rx.recv_for(std::chrono::seconds(20));
    auto second = rx.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (WorkerCommand{WorkerCommandKind::Press, HotkeyKind::Enhanced}));
    EXPECT_EQ(*second, (WorkerCommand{WorkerCommandKind::Release, HotkeyKind::Enhanced}));
  }
}

namespace {

struct FailureOutputs {
  std::expected<void, ListenFailure> result;
  std::string out;
  std::string err;
};

// Calls the listener on the test's own thread and has no way to stop it, so it suits only displays
// where listening fails.
FailureOutputs run_failing_listener(const std::string& display) {
  log::set_filter("info");  // the warning event is part of what is checked
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  HotkeyListenerOptions opts;
  opts.display_name = display;
  // The listener runs while this initializer is evaluated, with both captures in place. The two
  // texts are filled in afterwards.
  FailureOutputs r{run_hotkey_listener([](WorkerCommandKind, HotkeyKind) {},
                                       {{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::F8)}}, opts),
                   {},
                   {}};
  r.err = err.finish();
  r.out = out.finish();
  return r;
}

// Expects one message on stderr, compared in full, and exactly three lines on stdout: a record of
// the start as succeeded, the logged warning, then a record of the failure.
void expect_failure_outputs(const FailureOutputs& r, ListenFailure kind, const std::string& kind_name) {
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), kind);
  const std::string text = "X RECORD listen failed: " + kind_name +
                           ". On macOS this usually means Accessibility permission is missing — grant it under "
                           "System Settings → Privacy & Security → Accessibility.";
  EXPECT_EQ(r.err, "⚠  global hotkey listener unavailable: " + text + "; continuing with IPC press/release only\n");

  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  const std::string record =
      R"([evt-telemetry] {"fields":[["action",{"type":"action_name","value":"hotkey-listener-start"}],)"
      R"(["expected_effect",{"type":"expected_effect","value":"listener-ready"}],)"
      R"(["action_outcome",{"type":"action_outcome","value":"OUTCOME"}],)"
      R"(["reason",{"type":"action_reason","value":"REASON"}]],"kind":"action_effect"})";
  // The search is case-sensitive, so it finds the capital placeholders and passes over the
  // lowercase "action_outcome" and "reason" keys before them.
  auto with = [&](std::string outcome, std::string reason) {
    std::string s = record;
    s.replace(s.find("OUTCOME"), 7, outcome);
    s.replace(s.find("REASON"), 6, reason);
    return s;
  };
  EXPECT_EQ(lines[0], with("succeeded", "none"));
  // Matched as a part of the line, since what precedes the level is not fixed here. The kind name
  // is looked for separately.
  EXPECT_NE(lines[1].find(" WARN daemon.hotkey: global hotkey listener unavailable; continuing with IPC "
                          "press/release only error="),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(kind_name), std::string::npos);
  EXPECT_EQ(lines[2], with("failed", "listener-unavailable"));
}

}  // namespace

TEST(ListenerFailure, WithoutDisplay) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may no longer be valid once the variable is unset.
  std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  auto r = run_failing_listener("");
  // Put back before the checks, so that a failing one cannot leave later tests without a display.
  // A variable that was not set stays unset.
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
  expect_failure_outputs(r, ListenFailure::MissingDisplayError, "MissingDisplayError");
}

// Needs no xdotool, unlike the fixture's tests, because the listener fails before any key would
// matter.
TEST(ListenerFailure, ServerWithoutRecordExtension) {
  if (::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  XvfbServer server({"-extension", "RECORD"});
  ASSERT_TRUE(server.ok());
  expect_failure_outputs(run_failing_listener(server.display()), ListenFailure::XRecordExtensionError,
                         "XRecordExtensionError");
}

TEST_F(ListenerOnXvfb, KeyboardRemapIsFollowed) {
  // F9 moves onto F8's key code while the listener runs; a stale table would report F8.
  CommandLog log;
  RunningListener listener(server_->display(), log.sink(),
                           {{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::F9)},
                            {HotkeyKind::Enhanced, HotkeySpec::single(LegacyKey::F8)}});
  ASSERT_TRUE(listener.ready());
  // Key code 75 is given to F12 as well, so F9 is left on 74 only and xdotool has to press that
  // one. With F8 bound as enhanced, a stale table would show as "Pe Re" rather than as silence.
  ASSERT_EQ(server_->run("xmodmap -e 'keycode 75 = F12' -e 'keycode 74 = F9' && xdotool key F9"), 0);
  EXPECT_EQ(log.wait_for(2), "Pq Rq");
}

TEST_F(ListenerOnXvfb, KeyEventsTheLedgerNotedAreNotTheUsers) {
  // The first Control and F8 stand for the injector's, noted before they go out: the F8 is no
  // hotkey, and the Control holds no modifier for the user's A pressed meanwhile. The user's
  // own Control+A after them is the chord.
  auto ledger = std::make_shared<KeyLedger>();
  CommandLog log;
  RunningListener listener(server_->display(), [&](const HotkeyListenerOptions& opts) {
    // Starts from a copy of the given options, because on_open and on_ready in them are what
    // RunningListener waits for and stops through.
    HotkeyListenerOptions with_ledger = opts;
    with_ledger.ledger = ledger;
    return run_hotkey_listener(log.sink(),
                               {{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::F8)},
                                {HotkeyKind::Enhanced, chord("Ctrl+A", {Modifier::Ctrl}, "KeyA")}},
                               with_ledger);
  });
  ASSERT_TRUE(listener.ready());
  EXPECT_TRUE(ledger->listening());
  // The ledger is told key codes while xdotool gets names, so these numbers must be the codes the
  // server has for F8 and the left Control.
  constexpr KeyLedger::Keycode kF8 = 74, kControl = 37;
  using E = KeyLedger::Edge;
  // Noted in the order in which xdotool sends them below, and before it runs, so the notes are
  // there when the events arrive.
  for (const auto& [code, edge] :
       {std::pair{kControl, E::Press}, {kF8, E::Press}, {kF8, E::Release}, {kControl, E::Release}}) {
    ledger->note_sent(code, edge);
  }
  ASSERT_EQ(server_->run("xdotool keydown Control_L key F8 key a keyup Control_L key a "
                         "keydown Control_L key a keyup Control_L"),
            0);
  // The first A, pressed while only the noted Control is down, and the second, with nothing held,
  // send nothing. Only the third, under the Control that was not noted, gives "Pe Re". Had the
  // noted F8 counted as the user's, a "Pq" would stand in front.
  EXPECT_EQ(log.wait_for(2), "Pe Re");
}
