#include "lifecycle/shutdown_task.hpp"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "korin/core/log.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon {

void shutdown_task(std::string socket_path, std::shared_ptr<ShutdownNotify> notify, SharedIpcContext ctx,
                   const ProcessExit& exit) {
  // A notification given before this wait is kept, so an early `shutdown` is not lost.
  notify->wait();
  log::info("korin_daemon", "ipc shutdown requested; exiting");

  // The IPC handler fenced already; doing it again is harmless, flags only go to true.
  if (fence_in_flight_run(*ctx)) log::info("korin_daemon", "shutdown task fenced in-flight dictation run");

  // The exit runs no destructors, so nothing else would stop a server we started.
  if (ctx->started_server_pid) {
    const auto pid = *ctx->started_server_pid;
    log::info("polish::backend", "signaling bundled ollama for shutdown", {{"pid", pid}});
    ::kill(static_cast<pid_t>(pid), SIGTERM);
  }

  // Already on a blocking-pool thread; a missing file or any other failure changes nothing.
  ::unlink(socket_path.c_str());
  exit(0);
}

void spawn_shutdown_task(Runtime& runtime, std::string socket_path, std::shared_ptr<ShutdownNotify> notify,
                         SharedIpcContext ctx, ProcessExit exit) {
  runtime.spawn_detached("shutdown", [path = std::move(socket_path), notify = std::move(notify), ctx = std::move(ctx),
                                      exit = std::move(exit)]() mutable {
    shutdown_task(std::move(path), std::move(notify), std::move(ctx), exit);
  });
}

}  // namespace korin::daemon
