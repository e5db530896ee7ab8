// The control server: owns the control socket and serves each client on a task of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/dispatcher.hpp"
#include "ipc/socket_file.hpp"
#include "korin/core/error.hpp"
#include "korin/core/unique_fd.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon::ipc {

// A listening socket and the file it was bound to.
struct BoundSocket {
  UniqueFd listener;
  SocketFile file;
};

// Replaces whatever file is at `path`, binds a listening socket there and makes it
// owner-only; it accepts connections once this returns. The file is made in the directory
// `dir_fd` holds open under the last component of `path` (which clients use and messages
// show), so the path is not resolved again; without `dir_fd`, in the directory `path` names.
// Errors: "bind IPC socket <path>" or "chmod 0600 IPC socket <path>" over the OS reason.
Result<BoundSocket> bind_ipc_socket(const std::string& path, int dir_fd = -1);

// Accepts on a bound socket for as long as the process lives.
asio::awaitable<Status> serve_ipc(UniqueFd listener, SharedIpcContext ctx, DispatchHooks hooks);

// bind_ipc_socket, then serves. Returns only when the socket cannot be set up.
asio::awaitable<Status> serve_ipc(std::string path, SharedIpcContext ctx,
                                  DispatchHooks hooks = default_dispatch_hooks());

// Start-up: binds now, so the socket answers once this returns, then serves on a task of
// `io` that nothing waits for. A socket that cannot be set up is logged "ipc server
// stopped" and the daemon runs on without one. The socket's file when it was bound.
[[nodiscard]] std::optional<SocketFile> spawn_ipc_server(asio::io_context& io, std::string path, SharedIpcContext ctx,
                                                         DispatchHooks hooks = default_dispatch_hooks(),
                                                         int dir_fd = -1);

// The reply to one line of the stream (its "\n" removed), or none for a blank line. When
// `shutdown_held` is given and the line is a `shutdown` request, the exit is held back
// (hold_shutdown_reply) before the request runs and *shutdown_held is set: the caller
// releases it once the reply is out.
std::optional<std::string> reply_to_line(IpcContext& ctx, std::string_view line, const DispatchHooks& hooks,
                                         bool* shutdown_held = nullptr);

// Serves one client until it closes its side (success) or a read or write fails.
asio::awaitable<Status> handle_connection(asio::local::stream_protocol::socket socket, SharedIpcContext ctx,
                                          DispatchHooks hooks);

}  // namespace korin::daemon::ipc
