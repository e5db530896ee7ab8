// The control socket's file: which file the daemon bound, and taking it away again.
#pragma once

#include <sys/types.h>

#include <string>

namespace korin::daemon::ipc {

// The socket file the daemon bound: the path that clients and messages use, and the file it
// named then.
struct SocketFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Removes the file at `file.path` while that path still names the file that was bound (same
// device and inode). Anything else there stays: once our folder has been moved away, the path
// may name the socket of a daemon started in our place. Failures change nothing.
void remove_socket_file(const SocketFile& file);

}  // namespace korin::daemon::ipc
