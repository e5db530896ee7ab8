// Descriptor hygiene: what the process holds stays out of the programs it starts, and a
// local socket's peer is known before it is trusted.
#pragma once

#include <sys/types.h>

#include <optional>

namespace korin {

// Marks `fd` close-on-exec, for descriptors that a library opened without the flag.
// False when the descriptor cannot be changed.
bool set_close_on_exec(int fd);

// The user id of the process at the other end of a connected Unix-domain socket.
std::optional<uid_t> socket_peer_uid(int fd);

}  // namespace korin
