#include "control_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>

#include "korin/core/descriptors.hpp"
#include "korin/core/dirs.hpp"
#include "korin/core/json_reader.hpp"
#include "korin/core/posix_io.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/text.hpp"
#include "korin/core/unique_fd.hpp"
#include "korin/protocol/limits.hpp"
#include "korin/protocol/reply.hpp"

namespace korin::cli {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Gives the socket's next blocking calls what is left until `deadline` (SO_SNDTIMEO bounds a
// connect that waits for room in the listener's backlog as well as a send). 0, the errno of
// the option, or EAGAIN when nothing is left: what a call that timed out reports.
int arm(int fd, int option, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return EAGAIN;
  const timeval tv{.tv_sec = static_cast<time_t>(left / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(left % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : errno;
}

// On a blocking socket only an expired time-out gives these.
bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int connect_to(int fd, const fs::path& path, Clock::time_point deadline) {
  const std::string& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (text.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  if (text.find('\0') != std::string::npos) return EINVAL;
  std::copy(text.begin(), text.end(), addr.sun_path);
  if (int err = arm(fd, SO_SNDTIMEO, deadline)) return err;
  if (retry_on_eintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0) {
    return errno;
  }
  return 0;
}

IoOutcome send_text(int fd, std::string_view data, Clock::time_point deadline) {
  if (int err = arm(fd, SO_SNDTIMEO, deadline)) return {.done = 0, .error = err};
  return send_all(fd, std::as_bytes(std::span(data)), MSG_NOSIGNAL);
}

// Bytes up to and including the first "\n", or up to the end of the stream; errno on failure,
// EMSGSIZE for a line longer than the protocol allows.
std::expected<std::string, int> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[4096];
  while (true) {
    if (int err = arm(fd, SO_RCVTIMEO, deadline)) return std::unexpected(err);
    const ssize_t n = retry_on_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto nl = chunk.find('\n');
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl));
    if (line.size() > protocol::kMaxLine) return std::unexpected(EMSGSIZE);
    if (nl != std::string_view::npos) return line + '\n';
  }
}

}  // namespace

Result<nlohmann::json> send_request_to(const fs::path& socket, const protocol::Request& request,
                                       std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Once any of the request is on its way, a daemon that is stopped, not gone, reads it when
  // it runs again and carries it out: the message must not read as if nothing happened.
  const auto no_answer = [&](std::string_view step, bool request_sent) {
    return std::unexpected(Error(std::string(step))
                               .context(fmt::format("korin-daemon at {} did not answer within {:g} s{}",
                                                    socket.string(), static_cast<double>(limit.count()) / 1000,
                                                    request_sent ? "; it may still carry out the request later" : "")));
  };

  const UniqueFd sock = open_socket(AF_UNIX, SOCK_STREAM);
  const int connect_err = sock.get() < 0 ? errno : connect_to(sock.get(), socket, deadline);
  if (timed_out(connect_err)) return no_answer("the connection was not accepted", false);
  if (connect_err != 0) {
    return std::unexpected(
        Error(os_error_text(connect_err))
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
  const IoOutcome sent = send_text(sock.get(), text, deadline);
  if (timed_out(sent.error)) return no_answer("the request could not be sent", sent.done > 0);
  if (!sent) return std::unexpected(Error(os_error_text(sent.error)).context("write request"));

  auto line = read_line(sock.get(), deadline);
  if (!line && timed_out(line.error())) return no_answer("no reply to the request", true);
  if (!line && line.error() == EMSGSIZE) {
    return fail(fmt::format("the reply from {} is longer than {} bytes", socket.string(), protocol::kMaxLine));
  }
  if (!line) return std::unexpected(Error(os_error_text(line.error())).context("read response"));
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
