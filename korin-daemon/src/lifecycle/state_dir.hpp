// The per-user state directory (state_dir_path()): the pid lock file and the control socket.
#pragma once

#include <filesystem>

#include "korin/core/dirs.hpp"
#include "korin/core/error.hpp"
#include "korin/core/unique_fd.hpp"

namespace korin::daemon {

inline constexpr std::string_view kPidFileName = "korin.pid";

// The checked directory, held open: the lock file and the socket are made relative to `fd`,
// so they land in the directory that was checked whatever its path names by then.
struct StateDir {
  std::filesystem::path path;
  UniqueFd fd;
};

// Resolves and creates the state directory (missing parents with mode 0777 before umask,
// the directory itself 0700), and accepts it only when it is a directory itself (not a
// symbolic link; links higher up the path are followed), this user's and writable by nobody
// else. Errors: "no cache dir on this platform", "create <dir>" over the OS reason, or
// "state directory <dir> is a symbolic link" / "… is owned by uid …" / "… is writable by
// group or others (mode …)".
Result<StateDir> state_dir();

}  // namespace korin::daemon
