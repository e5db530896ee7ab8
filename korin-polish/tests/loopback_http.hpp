// A loopback HTTP/1.1 server for the chat client's tests: every request gets the scripted
// reply of its path, with optional delays before the head and before the body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korin::polish::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds body_delay{0};
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

class LoopbackHttp {
 public:
  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttp() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(const std::string& path, ScriptedReply r) {
    std::lock_guard g(mutex_);
    replies_[path] = std::move(r);
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard g(mutex_);
    return seen_;
  }
  int connections() const { return accepted_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until `out` holds `n` bytes past `from`; false when the peer closes or we stop.
  bool read_more(int c, std::string& buf) {
    char chunk[4096];
    while (!stopping_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  void sleep_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  static void send_all(int c, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void serve(int c) {
    std::string buf;
    while (true) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(c, buf)) {
          ::close(c);
          return;
        }
      }
      const std::string head = buf.substr(0, head_end);
      SeenRequest req;
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      req.method = head.substr(0, sp1);
      req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        const auto next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        std::string lower = line;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
        if (lower.starts_with("content-type:")) req.content_type = line.substr(line.find(':') + 2);
        pos = next;
      }
      while (buf.size() < head_end + 4 + length) {
        if (!read_more(c, buf)) {
          ::close(c);
          return;
        }
      }
      req.body = buf.substr(head_end + 4, length);
      buf.erase(0, head_end + 4 + length);
      ScriptedReply r{404, "no route"};
      {
        std::lock_guard g(mutex_);
        seen_.push_back(req);
        if (auto it = replies_.find(req.path); it != replies_.end()) r = it->second;
      }
      sleep_for(r.head_delay);
      send_all(c, "HTTP/1.1 " + std::to_string(r.status) +
                      " Whatever\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(r.body.size()) + "\r\n\r\n");
      sleep_for(r.body_delay);
      send_all(c, r.body);
      if (stopping_) break;
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<SeenRequest> seen_;
};

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/korin-stderr-XXXXXX";
    file_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(file_);
  }
  std::string text() {
    restore();
    std::string out;
    char chunk[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace korin::polish::testing
