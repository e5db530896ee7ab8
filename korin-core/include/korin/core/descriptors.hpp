// Descriptor hygiene: what the process holds stays out of the programs it starts, and a
// local socket's peer is known before it is trusted.
#pragma once

#include <sys/types.h>

#include <optional>

namespace korin {

// Marks `fd` close-on-exec, for descriptors that a library opened without the flag.
// False when the descriptor cannot be changed.
bool set_close_on_exec(int fd);

// Marks every open descriptor above standard error close-on-exec: for a library that keeps
// descriptors of its own without the flag and gives no way to reach them.
void set_close_on_exec_on_all();

// The user id of the process at the other end of a connected Unix-domain socket.
std::optional<uid_t> socket_peer_uid(int fd);

}  // namespace korin
