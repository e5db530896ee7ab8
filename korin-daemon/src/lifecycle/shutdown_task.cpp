#include "lifecycle/shutdown_task.hpp"

#include <signal.h>

#include <utility>

#include "korin/core/log.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon {

void shutdown_task(std::optional<ipc::SocketFile> socket, std::shared_ptr<ShutdownNotify> notify, SharedIpcContext ctx,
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

  // Already on a blocking-pool thread.
  if (socket) ipc::remove_socket_file(*socket);
  exit(0);
}

void spawn_shutdown_task(Runtime& runtime, std::optional<ipc::SocketFile> socket,
                         std::shared_ptr<ShutdownNotify> notify, SharedIpcContext ctx, ProcessExit exit) {
  runtime.spawn_detached("shutdown", [socket = std::move(socket), notify = std::move(notify), ctx = std::move(ctx),
                                      exit = std::move(exit)]() mutable {
    shutdown_task(std::move(socket), std::move(notify), std::move(ctx), exit);
  });
}

}  // namespace korin::daemon
