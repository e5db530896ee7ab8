/*
 * Compares device and inode through lstat, which examines a symbolic link itself rather than its
 * target, before unlinking.
 */
#include "ipc/socket_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace korin::daemon::ipc {

void remove_socket_file(const SocketFile& file) {
  struct stat now {};
  if (::lstat(file.path.c_str(), &now) != 0) return;
  if (now.st_dev != file.device || now.st_ino != file.inode) return;
  ::unlink(file.path.c_str());
}

}  // namespace korin::daemon::ipc
