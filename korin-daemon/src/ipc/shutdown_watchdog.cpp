#include "ipc/shutdown_watchdog.hpp"

#include <signal.h>
#include <sys/types.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korin/core/log.hpp"
#include "korin/core/process_exit.hpp"
#include "korin/core/thread.hpp"

namespace korin::daemon::ipc {

namespace {

struct ReplyGate {
  std::mutex mutex;
  std::condition_variable cv;
  int pending = 0;
};

ReplyGate& gate() {
  static auto* g = new ReplyGate;  // never destroyed: used until _exit
  return *g;
}

}  // namespace

void signal_bundled_server(std::optional<std::uint32_t> pid) {
  // 0 would signal our own process group and a value above INT_MAX a negative pid: both
  // would reach processes that are not the server.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) return;
  log::info("polish::backend", "ipc shutdown watchdog signaling bundled ollama", {{"pid", *pid}});
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
}

void shutdown_watchdog(std::optional<std::uint32_t> pid) {
  std::this_thread::sleep_for(kWatchdogDelay);
  signal_bundled_server(pid);
  exit_after_shutdown_replies();
}

void start_shutdown_watchdog(std::optional<std::uint32_t> pid) {
  // Detached: it ends the process itself, and nothing that started it may wait for that.
  spawn_thread("korin-watchdog", [pid] { shutdown_watchdog(pid); }).detach();
}

void hold_shutdown_reply() {
  std::lock_guard guard(gate().mutex);
  ++gate().pending;
}

void release_shutdown_reply() {
  {
    std::lock_guard guard(gate().mutex);
    --gate().pending;
  }
  gate().cv.notify_all();
}

bool shutdown_replies_pending() {
  std::lock_guard guard(gate().mutex);
  return gate().pending > 0;
}

void wait_for_shutdown_replies(std::chrono::milliseconds bound) {
  std::unique_lock guard(gate().mutex);
  gate().cv.wait_for(guard, bound, [] { return gate().pending <= 0; });
}

void exit_after_shutdown_replies() {
  wait_for_shutdown_replies();
  exit_process(0);
}

}  // namespace korin::daemon::ipc
