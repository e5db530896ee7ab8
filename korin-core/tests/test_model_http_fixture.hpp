// A loopback HTTP server for download tests: each connection gets one scripted raw reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korin::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased

  // A missing header reads as an empty string, so comparing with "" tests that it was not sent.
  // Ask for the name in lower case.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One worker thread serves connections one after another, so `reply` never runs twice at once
// within a fixture. It does run on that thread, so whatever it captures by reference must outlive
// the fixture and be fit for use from there.
class HttpFixture {
 public:
  // `reply` returns the raw bytes to send; the connection is closed afterwards.
  explicit HttpFixture(std::function<std::string(const HttpRequest&)> reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system choose a free one; getsockname reads it back for
    // `url`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the worker uses the listening socket, and the members declared after `thread_`
    // are constructed by now.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpFixture() {
    // The worker must have ended before its socket is closed. When idle it sees the flag within
    // one poll timeout of 20 ms.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, as the worker may still be adding requests.
  std::vector<HttpRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }

  // Header lines are given without their line ends. With `length` false, only the closing of the
  // connection marks the end of the body.
  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::vector<std::string>& headers = {}, bool length = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n";
    if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      HttpRequest req = parse(head);
      {
        // Recorded before the reply goes out, so a client that has its answer also finds its
        // request in `requests()`.
        std::lock_guard g(mutex_);
        requests_.push_back(req);
      }
      std::string out = reply_(req);
      for (size_t sent = 0; sent < out.size();) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a client that
        // hung up an error here instead of a signal that would end the test process.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Waits for the client to finish, discarding what it still sends. Closing with unread data
      // could reset the connection and lose the end of the reply.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  static HttpRequest parse(const std::string& head) {
    HttpRequest req;
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    // For "GET /f HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4.
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t at = eol + 2; at < head.size();) {
      size_t next = head.find("\r\n", at);
      if (next == std::string::npos || next == at) break;
      std::string line = head.substr(at, next - at);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
      at = next + 2;
    }
    return req;
  }

  std::function<std::string(const HttpRequest&)> reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `requests_`; mutable so that the const `requests()` can lock it.
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace korin::testing
