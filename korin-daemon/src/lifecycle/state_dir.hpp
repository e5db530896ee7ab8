// The per-user state directory <cache dir>/korin: the pid lock file and the control socket.
#pragma once

#include <filesystem>

#include "korin/core/error.hpp"

namespace korin::daemon {

inline constexpr std::string_view kPidFileName = "korin.pid";
inline constexpr std::string_view kSocketFileName = "korin.sock";

// Resolves and creates (with missing parents, mode 0777 before umask) the state directory.
// Errors: "no cache dir on this platform", or "create <dir>" over the OS reason.
Result<std::filesystem::path> state_dir();

}  // namespace korin::daemon
