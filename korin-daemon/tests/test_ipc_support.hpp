// Shared pieces of the control-server tests: a context with live channels, a server on a
// real socket in a temporary directory, and a line client.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ipc/server.hpp"
#include "korin/core/log.hpp"
#include "korin/testing/capture_stdout.hpp"
#include "runtime/runtime.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon::testing {

inline RuntimeConfig sample_config() {
  RuntimeConfig c;
  c.hotkey = "F8";
  c.model = "base.en";
  c.language = "auto";
  c.inject_mode_quick = "clipboard";
  c.inject_mode_enhanced = "clipboard";
  c.polish_backend = "embedded";
  c.polish_endpoint = "http://127.0.0.1:11434";
  c.polish_model = "qwen";
  c.polish_template = "casual";
  return c;
}

// A context whose worker and recovery channels have live receivers.
struct ContextFixture {
  WorkerCommandReceiver worker_rx;
  RecoveryRetryReceiver recovery_rx;
  SharedIpcContext ctx;
  std::shared_ptr<std::atomic<int>> watchdogs = std::make_shared<std::atomic<int>>(0);
  ipc::DispatchHooks hooks;

  explicit ContextFixture(bool with_recovery = true, RuntimeConfig config = sample_config()) {
    auto [wtx, wrx] = channel<WorkerCommand>();
    auto [rtx, rrx] = channel<RecoveryRetry>();
    worker_rx = std::move(wrx);
    recovery_rx = std::move(rrx);
    std::optional<RecoveryRetrySender> recovery;
    if (with_recovery) recovery = std::move(rtx);
    ctx = std::make_shared<IpcContext>(std::move(wtx), std::move(recovery), std::nullopt, std::move(config));
    hooks.start_watchdog = [w = watchdogs](std::optional<std::uint32_t>) { ++*w; };
  }
};

using testing_support::capture_stdout;
using testing_support::capture_stdout_until;

inline void enable_info_logs() {
  log::init(log::Config{});
  log::set_filter("info");
}

// A private directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "korin-ipc-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A blocking client connection.
class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // The next line without its "\n"; none at the end of the stream.
  std::optional<std::string> read_line() {
    while (true) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed the connection with nothing more to read.
  bool at_end() { return !read_line() && pending_.empty(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A server on its own runtime, listening at `path`.
struct ServerFixture {
  Runtime runtime{2};
  std::future<Status> served;

  ServerFixture(std::string path, SharedIpcContext ctx, ipc::DispatchHooks hooks) {
    served = asio::co_spawn(runtime.io(), ipc::serve_ipc(path, std::move(ctx), std::move(hooks)), asio::use_future);
    for (int i = 0; i < 1000 && !LineClient(path).connected(); ++i) {
      if (served.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

}  // namespace korin::daemon::testing
