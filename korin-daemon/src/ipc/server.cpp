#include "ipc/server.hpp"

// g++ 12 misreads Asio's coroutine frame allocator (a recycling allocator paired with a sized
// delete) as a mismatched new/delete when optimising.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <system_error>

#include "ipc/shutdown_watchdog.hpp"
#include "korin/core/descriptors.hpp"
#include "korin/core/json_reader.hpp"
#include "korin/core/log.hpp"
#include "korin/core/text.hpp"
#include "korin/core/thread.hpp"
#include "korin/protocol/limits.hpp"
#include "korin/protocol/reply.hpp"
#include "korin/protocol/request.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon::ipc {

namespace {

using asio::local::stream_protocol;
constexpr std::string_view kTarget = "korin_daemon::ipc";
constexpr std::size_t kReadChunk = 8 * 1024;

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Keeps the exit back while a `shutdown` reply is on its way out.
struct ShutdownReplyHold {
  bool held = false;
  ~ShutdownReplyHold() {
    if (held) release_shutdown_reply();
  }
};

// True when the peer runs as our own user; anyone else is turned away.
bool peer_is_owner(int fd, uid_t& peer_uid) {
  auto uid = socket_peer_uid(fd);
  if (!uid) return false;
  peer_uid = *uid;
  return *uid == ::geteuid();
}

bool is_resource_exhaustion(const std::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

std::optional<std::string> reply_to_line(IpcContext& ctx, std::string_view line, const DispatchHooks& hooks,
                                         bool* shutdown_held) {
  auto trimmed = protocol::trim_request_line(line);
  if (trimmed.empty()) return std::nullopt;
  auto request = protocol::parse_request(trimmed);
  if (!request) return protocol::write_error_reply("parse: " + request.error().text());
  if (shutdown_held && request->op == protocol::RequestOp::Shutdown) {
    hold_shutdown_reply();
    *shutdown_held = true;
  }
  return handle_request(ctx, std::move(*request), hooks);
}

asio::awaitable<Status> handle_connection(stream_protocol::socket socket, SharedIpcContext ctx, DispatchHooks hooks) {
  std::string buffer;       // bytes read and not yet consumed, from `start` on
  std::size_t start = 0;    // first unconsumed byte
  std::size_t scanned = 0;  // bytes after `start` known to hold no "\n"
  bool at_end = false;
  std::array<char, kReadChunk> chunk;

  while (true) {
    std::string_view line;
    auto nl = buffer.find('\n', start + scanned);
    if (nl != std::string::npos) {
      line = std::string_view(buffer).substr(start, nl - start);
      start = nl + 1;
      scanned = 0;
    } else if (at_end) {
      if (start == buffer.size()) co_return Status{};
      line = std::string_view(buffer).substr(start);
      start = buffer.size();
    } else {
      scanned = buffer.size() - start;
      if (scanned > protocol::kMaxLine)
        co_return fail(fmt::format("request line longer than {} bytes", protocol::kMaxLine));
      if (start > 0 && start * 2 >= buffer.size()) {
        buffer.erase(0, start);
        start = 0;
      }
      std::error_code ec;
      std::size_t n =
          co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        at_end = true;
      } else if (ec) {
        co_return fail(error_text(ec));
      }
      buffer.append(chunk.data(), n);
      continue;
    }

    if (line.size() > protocol::kMaxLine)
      co_return fail(fmt::format("request line longer than {} bytes", protocol::kMaxLine));
    if (!is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
    ShutdownReplyHold hold;
    auto reply = reply_to_line(*ctx, line, hooks, &hold.held);
    if (!reply) continue;
    reply->push_back('\n');
    std::error_code ec;
    // One write for the text and its line end. MSG_NOSIGNAL: a closed peer is an error here.
    co_await asio::async_write(socket, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(error_text(ec));
  }
}

Result<BoundSocket> bind_ipc_socket(const std::string& path, int dir_fd) {
  auto bind_error = [&](std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(fmt::format("bind IPC socket {}", path)));
  };
  if (path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string::npos)
    return bind_error("path must be shorter than SUN_LEN");
  const std::filesystem::path where(path);
  UniqueFd own_dir;
  if (dir_fd < 0) {
    own_dir = open_fd(where.has_parent_path() ? where.parent_path() : ".", O_RDONLY | O_DIRECTORY);
    if (!own_dir) return bind_error(os_error_text(errno));
    dir_fd = own_dir.get();
  }
  const std::string name = where.filename();
  // A stale socket or anything else; failures ignored.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);

  // Close-on-exec: a program the daemon starts must not keep the socket alive after it.
  UniqueFd listener = open_socket(AF_UNIX, SOCK_STREAM);
  if (!listener) return bind_error(os_error_text(errno));
  // The file takes the socket's own mode at bind: owner-only from the first moment, without
  // touching the process-wide umask that other threads create files under.
  if (::fchmod(listener.get(), S_IRUSR | S_IWUSR) != 0) return bind_error(os_error_text(errno));
  // Bound through the held directory: the path itself may name another place by now.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string via = fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
  if (via.size() >= sizeof addr.sun_path) return bind_error("path must be shorter than SUN_LEN");
  via.copy(addr.sun_path, via.size());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return bind_error(os_error_text(errno));
  }
  if (::fchmodat(dir_fd, name.c_str(), S_IRUSR | S_IWUSR, 0) != 0) {
    return std::unexpected(Error(os_error_text(errno)).context(fmt::format("chmod 0600 IPC socket {}", path)));
  }
  // Which file that is, so that a shutdown takes away this one only.
  struct stat made {};
  if (::fstatat(dir_fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return bind_error(os_error_text(errno));
  log::info(kTarget, "ipc listening", {{"socket", path}});
  return BoundSocket{std::move(listener), {path, made.st_dev, made.st_ino}};
}

asio::awaitable<Status> serve_ipc(UniqueFd listener, SharedIpcContext ctx, DispatchHooks hooks) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  stream_protocol::acceptor acceptor(executor);
  acceptor.assign(stream_protocol(), listener.get(), ec);
  if (ec) co_return fail(error_text(ec));
  listener.release();  // the acceptor owns it now

  while (true) {
    stream_protocol::socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log::warn(kTarget, "ipc accept failed", {{"error", error_text(ec)}});
      // Out of descriptors the next accept fails at once: pause instead of spinning.
      if (is_resource_exhaustion(ec)) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    set_close_on_exec(socket.native_handle());  // Asio accepts without the flag
    uid_t peer_uid = 0;
    if (!peer_is_owner(socket.native_handle(), peer_uid)) {
      log::warn(kTarget, "ipc peer refused: another user", {{"peer_uid", static_cast<std::uint64_t>(peer_uid)}});
      socket.close(ec);
      continue;
    }
    asio::co_spawn(executor, handle_connection(std::move(socket), ctx, hooks), [](std::exception_ptr e, Status s) {
      if (e) {
        log::warn(kTarget, "ipc client error", {{"error", exception_text(e)}});
      } else if (!s) {
        log::warn(kTarget, "ipc client error", {{"error", s.error().text()}});
      }
    });
  }
}

asio::awaitable<Status> serve_ipc(std::string path, SharedIpcContext ctx, DispatchHooks hooks) {
  auto bound = bind_ipc_socket(path);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return co_await serve_ipc(std::move(bound->listener), std::move(ctx), std::move(hooks));
}

std::optional<SocketFile> spawn_ipc_server(asio::io_context& io, std::string path, SharedIpcContext ctx,
                                           DispatchHooks hooks, int dir_fd) {
  auto stopped = [](std::string error) { log::error("korin_daemon", "ipc server stopped", {{"error", error}}); };
  auto bound = bind_ipc_socket(path, dir_fd);
  if (!bound) {
    stopped(bound.error().text());
    return std::nullopt;
  }
  asio::co_spawn(io, serve_ipc(std::move(bound->listener), std::move(ctx), std::move(hooks)),
                 [stopped](std::exception_ptr e, Status s) {
                   if (e) {
                     stopped(exception_text(e));
                   } else if (!s) {
                     stopped(s.error().text());
                   }
                 });
  return std::move(bound->file);
}

}  // namespace korin::daemon::ipc
