// One owner per descriptor: closed when the owner goes, never copied, opened close-on-exec so
// nothing the process holds leaks into the programs it starts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

namespace korin {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now (so a delayed write error can be reported) and takes `fd` instead; the close's
  // errno, 0 when it succeeded or nothing was open.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried when interrupted; empty with errno set on failure.
UniqueFd open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Whether `path` still names the file open as `fd`: after waiting for a lock on it, another
// process may have removed or replaced it.
bool names_open_file(const std::filesystem::path& path, int fd);

// socket(2) with SOCK_CLOEXEC added; empty with errno set on failure.
UniqueFd open_socket(int domain, int type, int protocol = 0);

}  // namespace korin
