/*
 * Closes, replaces and opens file descriptors held by a UniqueFd; both openers ask for
 * close-on-exec, so their descriptors do not survive an exec.
 */
#include "korin/core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korin/core/posix_io.hpp"

namespace korin {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::reset(int fd) {
  // The new value is stored before the old one is closed, so the object never holds a closed
  // number.
  const int old = std::exchange(fd_, fd);
  if (old < 0 || ::close(old) == 0) return 0;
  return errno;
}

UniqueFd open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  return UniqueFd(retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

// Device and inode together identify a file, so a path replaced since the open compares unequal; a
// failure of either call also gives false.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

UniqueFd open_socket(int domain, int type, int protocol) {
  return UniqueFd(::socket(domain, type | SOCK_CLOEXEC, protocol));
}

}  // namespace korin
