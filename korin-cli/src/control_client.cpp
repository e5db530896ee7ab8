#include "control_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "korin/core/descriptors.hpp"
#include "korin/core/dirs.hpp"
#include "korin/core/json_reader.hpp"
#include "korin/core/posix_io.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/text.hpp"
#include "korin/core/unique_fd.hpp"
#include "korin/protocol/reply.hpp"

namespace korin::cli {

namespace fs = std::filesystem;

namespace {

Status connect_to(int fd, const fs::path& path) {
  const std::string& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (text.size() >= sizeof addr.sun_path) return fail(os_error_text(ENAMETOOLONG));
  if (text.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  std::copy(text.begin(), text.end(), addr.sun_path);
  if (retry_on_eintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

Status send_text(int fd, std::string_view data) {
  if (auto r = send_all(fd, std::as_bytes(std::span(data)), MSG_NOSIGNAL); !r) return fail(os_error_text(r.error));
  return {};
}

// Bytes up to and including the first "\n", or up to the end of the stream.
Result<std::string> read_line(int fd) {
  std::string line;
  char buf[4096];
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      return line;
    }
    line.append(chunk);
  }
}

}  // namespace

Result<nlohmann::json> send_request_to(const fs::path& socket, const protocol::Request& request) {
  const UniqueFd sock = open_socket(AF_UNIX, SOCK_STREAM);
  Status connected = sock.get() < 0 ? fail(os_error_text(errno)) : connect_to(sock.get(), socket);
  if (!connected) {
    return std::unexpected(
        std::move(connected.error())
            .context(fmt::format("could not connect to {} - is korin-daemon running?", socket.string())));
  }
  // Whoever serves the socket hears our requests and writes our answers: only our own daemon.
  auto peer = socket_peer_uid(sock.get());
  if (!peer) return std::unexpected(Error(os_error_text(errno)).context("read the daemon's credentials"));
  if (*peer != ::geteuid()) {
    return fail(fmt::format("{} is served by uid {}, not by this user (uid {}); refusing to talk to it",
                            socket.string(), *peer, ::geteuid()));
  }

  std::string text;
  try {
    text = protocol::write_request(request);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()).context("encode request"));
  }
  text += '\n';
  if (auto written = send_text(sock.get(), text); !written) {
    return std::unexpected(std::move(written.error()).context("write request"));
  }

  auto line = read_line(sock.get());
  if (!line) return std::unexpected(std::move(line.error()).context("read response"));
  if (line->empty()) return fail("daemon closed the connection before replying");
  if (!is_valid_utf8(*line)) {
    return std::unexpected(Error("stream did not contain valid UTF-8").context("read response"));
  }
  auto value = json::parse(*line);
  if (!value) return std::unexpected(to_error(value.error()).context("decode response"));
  return json::to_nlohmann(*value);
}

Result<nlohmann::json> send_request(const protocol::Request& request) {
  auto path = socket_path();
  if (!path) return std::unexpected(path.error());
  return send_request_to(*path, request);
}

Status send_hotkey_event(protocol::RequestOp op, HotkeyKind which) {
  auto reply = send_request({.op = op, .which = which});
  if (!reply) return std::unexpected(reply.error());
  if (protocol::is_ok_reply(*reply)) {
    out::line(fmt::format("✓ {} {}", protocol::op_name(op), label(which)));
    return {};
  }
  if (auto error = protocol::reply_error(*reply)) return fail(fmt::format("daemon refused: {}", *error));
  return fail(fmt::format("unexpected response: {}", protocol::compact(*reply)));
}

}  // namespace korin::cli
