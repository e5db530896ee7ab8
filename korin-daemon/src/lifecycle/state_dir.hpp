// The per-user state directory <cache dir>/korin: the pid lock file and the control socket.
#pragma once

#include <filesystem>

#include "korin/core/error.hpp"

namespace korin::daemon {

inline constexpr std::string_view kPidFileName = "korin.pid";
inline constexpr std::string_view kSocketFileName = "korin.sock";

// Resolves and creates the state directory (missing parents with mode 0777 before umask,
// the directory itself 0700), and accepts it only when it is this user's and writable by
// nobody else. Errors: "no cache dir on this platform", "create <dir>" over the OS reason,
// or "state directory <dir> is owned by uid …" / "… is writable by group or others (mode …)".
Result<std::filesystem::path> state_dir();

}  // namespace korin::daemon
