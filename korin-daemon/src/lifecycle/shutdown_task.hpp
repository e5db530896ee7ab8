// The orderly way out of `listen`: woken by the control socket's `shutdown`, it fences the
// run in flight, stops an Ollama server the daemon started, removes the socket file and
// ends the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ipc/socket_file.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon {

class Runtime;

// How the task ends the process. The daemon passes the exit it shares with the IPC
// watchdog (standard output flushed under its lock, then _exit: no static destructor runs
// while other threads live), so whichever path comes second never gets to run its own.
using ProcessExit = std::function<void(int)>;

// The task body: waits for the notification, then does its work and calls `exit(0)`. It
// removes the socket file the daemon bound (none when it bound none) while the path still
// names that file. Returns only when `exit` does (tests).
void shutdown_task(std::optional<ipc::SocketFile> socket, std::shared_ptr<ShutdownNotify> notify, SharedIpcContext ctx,
                   const ProcessExit& exit);

// Starts the task detached on the runtime's pool for blocking work: its wait blocks a
// thread of its own for the daemon's life.
void spawn_shutdown_task(Runtime& runtime, std::optional<ipc::SocketFile> socket,
                         std::shared_ptr<ShutdownNotify> notify, SharedIpcContext ctx, ProcessExit exit);

}  // namespace korin::daemon
