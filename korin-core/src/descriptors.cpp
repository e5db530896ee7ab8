/*
 * Marks descriptors close-on-exec, one at a time or all at once through /proc/self/fd, and asks
 * the kernel for the user behind a connected socket.
 */
#include "korin/core/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace korin {

bool set_close_on_exec(int fd) {
  // The old flags are read first so that setting FD_CLOEXEC leaves the others as they were.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void set_close_on_exec_on_all() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The standard streams stay inheritable, and the descriptor of the listing itself is skipped
    // because closedir ends it.
    if (fd > STDERR_FILENO && fd != ::dirfd(dir)) set_close_on_exec(fd);
  }
  ::closedir(dir);
}

std::optional<uid_t> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace korin
