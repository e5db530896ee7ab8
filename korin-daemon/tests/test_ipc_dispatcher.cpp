// What each control request does to the shared state.
#include <stdexcept>

#include "ipc/dispatcher.hpp"
#include "test_ipc_support.hpp"

using namespace korin::daemon;
using namespace korin::daemon::testing;
using korin::HotkeyKind;
using korin::inject::InjectMode;

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

std::string run(ContextFixture& f, std::string_view line) {
  return ipc::reply_to_line(*f.ctx, line, f.hooks).value_or("<none>");
}

// Dereferences the result of the read unchecked, so it must not be called after poison().
std::string mode_of(ContextFixture& f, HotkeyKind which) {
  return *f.ctx->runtime_config.read([&](const RuntimeConfig& c) {
    return which == HotkeyKind::Quick ? c.inject_mode_quick : c.inject_mode_enhanced;
  });
}

// An exception thrown inside a write poisons the settings lock for later users. It also reaches
// the caller, so it has to be caught here.
void poison(ContextFixture& f) {
  EXPECT_THROW(f.ctx->runtime_config.write([](RuntimeConfig&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
}

}  // namespace

TEST(IpcDispatcher, PressAndReleaseReachTheWorker) {
  enable_info_logs();
  ContextFixture f;
  std::string out = capture_stdout([&] {
    EXPECT_EQ(run(f, R"({"op":"press","which":"enhanced"})"), kOk);
    EXPECT_EQ(run(f, R"({"op":"release","which":"quick"})"), kOk);
  });
  // The commands come out in the order they were sent, each with the hotkey named in its request.
  EXPECT_EQ(f.worker_rx.try_recv(), (WorkerCommand{WorkerCommandKind::Press, HotkeyKind::Enhanced}));
  EXPECT_EQ(f.worker_rx.try_recv(), (WorkerCommand{WorkerCommandKind::Release, HotkeyKind::Quick}));
  EXPECT_NE(out.find("ipc press mode=Enhanced"), std::string::npos) << out;
  EXPECT_NE(out.find("ipc release mode=Quick"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("ipc-command"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("value":"succeeded"})"), std::string::npos) << out;
}

TEST(IpcDispatcher, PressWithoutWorkerFailsAndRecordsIt) {
  enable_info_logs();
  ContextFixture f;
  // Assigning an empty receiver destroys the old one, which closes the channel and makes later
  // sends fail.
  f.worker_rx = WorkerCommandReceiver();  // the worker has ended
  std::string out = capture_stdout([&] {
    EXPECT_EQ(run(f, R"({"op":"press","which":"quick"})"),
              R"({"error":"press: worker channel closed: sending on a disconnected channel"})");
    EXPECT_EQ(run(f, R"({"op":"release","which":"quick"})"),
              R"({"error":"release: worker channel closed: sending on a disconnected channel"})");
    // ping doesn't touch the worker channel, so it succeeds even with the worker gone.
    EXPECT_EQ(run(f, R"({"op":"ping"})"), kOk);
  });
  // The "ipc press" line belongs to a successful send only; the failure appears as a telemetry
  // record instead.
  EXPECT_EQ(out.find("ipc press"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("value":"worker-channel-closed"})"), std::string::npos) << out;
}

TEST(IpcDispatcher, SetInjectModeStoresCanonicalNames) {
  enable_info_logs();
  ContextFixture f;
  std::string out = capture_stdout([&] {
    EXPECT_EQ(run(f, R"({"op":"set_inject_mode","which":"quick","value":"Paste"})"), kOk);
    EXPECT_EQ(run(f, R"({"op":"set_inject_mode","which":"enhanced","value":"AX"})"), kOk);
  });
  EXPECT_EQ(mode_of(f, HotkeyKind::Quick), "clipboard");
  EXPECT_EQ(mode_of(f, HotkeyKind::Enhanced), "accessibility");
  // The log shows the value as the client sent it, while the settings hold the canonical name:
  // "Paste" here, "clipboard" above.
  EXPECT_NE(out.find("inject mode updated which=Quick value=Paste"), std::string::npos) << out;

  EXPECT_EQ(run(f, R"({"op":"set_inject_mode","which":"quick","value":"keystroke"})"), kOk);
  EXPECT_NE(run(f, R"({"op":"set_inject_mode","which":"quick","value":"type"})").find("unknown inject mode 'type'"),
            std::string::npos);
  // The rejected "type" request must leave the earlier value in place.
  EXPECT_EQ(mode_of(f, HotkeyKind::Quick), "keystroke");
  auto status = run(f, R"({"op":"status"})");
  EXPECT_NE(status.find(R"("inject_mode_quick":"keystroke","inject_mode_enhanced":"accessibility")"), std::string::npos)
      << status;
  // Both start-up modes passed in are ClipboardOnly, so Keystroke can only have come from the live
  // settings.
  EXPECT_EQ(effective_inject_mode(*f.ctx, HotkeyKind::Quick, InjectMode::ClipboardOnly, InjectMode::ClipboardOnly),
            InjectMode::Keystroke);
}

TEST(IpcDispatcher, PoisonedSettingsFailOnlyTheirUsers) {
  ContextFixture f;
  poison(f);
  const std::string poisoned = "lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(run(f, R"({"op":"status"})"), R"({"error":"status: )" + poisoned + "\"}");
  EXPECT_EQ(run(f, R"({"op":"set_inject_mode","which":"quick","value":"copy"})"),
            R"({"error":"set_inject_mode: )" + poisoned + "\"}");
  // stop and shutdown don't need the settings, so they must keep working when the lock is
  // poisoned; otherwise the daemon could no longer be ended by request.
  EXPECT_EQ(run(f, R"({"op":"stop"})"), kOk);
  EXPECT_EQ(run(f, R"({"op":"shutdown"})"), kOk);
  // The worker falls back to the start-up modes.
  EXPECT_EQ(effective_inject_mode(*f.ctx, HotkeyKind::Enhanced, InjectMode::Keystroke, InjectMode::ClipboardOnly),
            InjectMode::ClipboardOnly);
}

TEST(IpcDispatcher, StatusReportsWholeSecondsAndChord) {
  auto config = sample_config();
  config.enhanced_hotkey = "Ctrl+Alt+D";
  config.no_polish = true;
  ContextFixture f(true, config);
  // Moves the start 5.9 seconds into the past. The status must say 5, which rounding would turn
  // into 6; the remaining 100 ms is the time the request may take before the count moves on.
  f.ctx->start_instant -= std::chrono::milliseconds(5900);
  auto status = run(f, R"({"op":"status"})");
  EXPECT_NE(status.find(R"("uptime_secs":5,"hotkey":"F8","enhanced_hotkey":"Ctrl+Alt+D",)"), std::string::npos)
      << status;
  EXPECT_TRUE(status.ends_with(R"("no_polish":true})")) << status;
}

TEST(IpcDispatcher, StopFencesTheRunInFlightOnly) {
  enable_info_logs();
  ContextFixture f;
  // With no run in flight stop still answers ok, and only the log tells that nothing was fenced.
  std::string out = capture_stdout([&] { EXPECT_EQ(run(f, R"({"op":"stop"})"), kOk); });
  EXPECT_NE(out.find("fenced=false"), std::string::npos) << out;

  auto fence = RunFence::make();
  // The test keeps its own copy of the fence. The flags are reached through pointers that both
  // copies share, so what stop sets through the context is visible here.
  install_run_fence(*f.ctx, fence);
  out = capture_stdout([&] { EXPECT_EQ(run(f, R"({"op":"stop"})"), kOk); });
  EXPECT_NE(out.find("fenced=true"), std::string::npos) << out;
  EXPECT_TRUE(fence.fenced->load() && fence.stt_cancel->load() && fence.inject_cancel->load());
  // stop must leave the slot filled.
  ASSERT_TRUE(f.ctx->run_fence);  // the run clears the slot itself when it settles
  clear_run_fence(*f.ctx);
  EXPECT_FALSE(f.ctx->run_fence);
  EXPECT_EQ(f.worker_rx.len(), 0u);  // stop sends nothing to the worker
}

TEST(IpcDispatcher, EveryShutdownFencesNotifiesAndStartsAWatchdog) {
  ContextFixture f;
  auto fence = RunFence::make();
  install_run_fence(*f.ctx, fence);
  EXPECT_EQ(run(f, R"({"op":"shutdown"})"), kOk);
  // A repeated shutdown is not ignored: it answers ok again and starts a second watchdog, hence
  // the count of 2 below.
  EXPECT_EQ(run(f, R"({"op":"shutdown"})"), kOk);
  EXPECT_TRUE(fence.is_fenced());
  EXPECT_EQ(*f.watchdogs, 2);
  // The permit is kept for a waiter that comes later.
  EXPECT_TRUE(f.ctx->shutdown_notify->wait_for(std::chrono::milliseconds(0)));
}

TEST(IpcDispatcher, RetryRecoveryChecksAvailabilityThenId) {
  const std::string valid = "1700000000000-0123456789abcdef0123456789abcdef.krec";
  const std::string request = R"({"op":"retry_recovery","id":")" + valid + "\"}";
  {
    ContextFixture f(false);
    EXPECT_EQ(run(f, request), R"({"error":"recovery retry is unavailable"})");
    // "junk" gets the same answer as a well-formed id, since availability is checked before the id
    // is looked at.
    EXPECT_EQ(run(f, R"({"op":"retry_recovery","id":"junk"})"), R"({"error":"recovery retry is unavailable"})");
  }
  {
    ContextFixture f;
    EXPECT_EQ(run(f, request), kOk);
    EXPECT_EQ(f.recovery_rx.try_recv(), valid);
    EXPECT_EQ(run(f, R"({"op":"retry_recovery","id":"../../etc/passwd"})"),
              R"({"error":"retry_recovery: invalid recovery record id"})");
    // The refused id must not have been queued for the worker.
    EXPECT_FALSE(f.recovery_rx.try_recv());
    // Only ids that are unsafe as a file name or in a protocol line are refused here. "abc" names
    // no record, but finding that out is left to the recovery worker.
    EXPECT_EQ(run(f, R"({"op":"retry_recovery","id":"abc"})"), kOk);
    EXPECT_EQ(f.recovery_rx.try_recv(), "abc");
    f.recovery_rx = RecoveryRetryReceiver();
    EXPECT_EQ(run(f, request), R"({"error":"recovery worker channel closed: sending on a disconnected channel"})");
  }
}

// Every id goes on to the worker, which reports one that names no record as gone, except
// those that could reach another path or forge a protocol line where the worker echoes them.
TEST(IpcDispatcher, PassesOnEveryIdThatIsAPlainFileName) {
  // The ids are string views so that one can hold a NUL: its explicit length of 8 covers the whole
  // of a, NUL and "b.krec", where a plain literal would stop after the first letter. The last row
  // guards against matching by leading bytes: in UTF-8, U+2027 is E2 80 A7 and must pass, while
  // U+2028 is E2 80 A8 and must not.
  const std::pair<std::string_view, bool> cases[] = {
      {"1700000000000-0123456789abcdef0123456789abcdef.krec", true},
      {"1-ffffffffffffffffffffffffffffffff.krec", true},
      {"1700000000000-0123456789ABCDEF0123456789abcdef.krec", true},  // upper case
      {"1700000000000-0123456789abcdef0123456789abcde.krec", true},   // 31 hex
      {"-0123456789abcdef0123456789abcdef.krec", true},
      {"17x0-0123456789abcdef0123456789abcdef.krec", true},
      {"backup.krec", true},
      {"ünïcode record.krec", true},
      {"x.krec.krec", true},
      // Names no record can have: the worker finds none and says so.
      {"1700000000000-0123456789abcdef0123456789abcdef", true},  // no extension
      {"abc", true},
      {"backup", true},
      {"backup.KREC", true},
      {"backup.krec.bak", true},
      {".krec", true},
      {".hidden.krec", true},
      {"x..krec", true},
      {"...", true},
      // The directory itself, its parent, or beyond.
      {"", false},
      {".", false},
      {"..", false},
      {"../backup.krec", false},
      {"sub/backup.krec", false},
      {"/tmp/backup.krec", false},
      {"backup/", false},
      // The id is echoed in protocol lines: a control character would break one.
      {"1-0123456789abcdef0123456789abcdef.krec\n", false},
      {"1-0123456789abcdef\n123456789abcdef.krec", false},
      {"abc\r[evt] recovery-cleared id=forged", false},
      {std::string_view("a\0b.krec", 8), false},
      {"1-x\x7f.krec", false},
      // Some readers end a line at these too.
      {"1-x\u0085[evt] forged.krec", false},
      {"1-x\u2028[evt] forged.krec", false},
      {"1-x\u2029[evt] forged", false},
      {"1-x\u2027\u202a\u0084\u0086.krec", true},  // their neighbours are plain text
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(ipc::is_plain_record_id(id), ok) << id;
}
