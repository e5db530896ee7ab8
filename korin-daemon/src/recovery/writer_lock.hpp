// The lock that tells a file a recovery writer is still writing from one it left behind.
//
// Several daemons may share the recovery directory (another `listen`, with another cache
// folder, say). Every writer holds an exclusive flock on each file it writes, from the moment
// the file exists until it is done with it, so a start-up that sweeps away what dead writers
// left can take a file's lock only when no one writes it any more; the lock dies with its
// process, so a kill leaves nothing held.
#pragma once

#include <filesystem>
#include <optional>

#include "korin/core/unique_fd.hpp"
#include "recovery/recovery_error.hpp"

namespace korin::daemon {

// Creates `path`, which must not exist yet, for writing with mode 0600, under the writer's lock.
RecoveryResult<UniqueFd> create_locked(const std::filesystem::path& path);

// The regular file at `path`, opened for reading and locked, when no writer holds it; none
// when one does, or when nothing, or something other than a regular file, is there.
std::optional<UniqueFd> lock_if_abandoned(const std::filesystem::path& path);

}  // namespace korin::daemon
