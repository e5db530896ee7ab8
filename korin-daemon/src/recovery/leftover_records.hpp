// Start-up announcement of the records earlier runs left behind.
#pragma once

#include "recovery/spool_file.hpp"

namespace korin::daemon {

// Removes what writers that are gone left behind (remove_abandoned_files), then announces each
// readable record as available, with its length, oldest first; unreadable records get a
// warning on standard error and stay on disk.
void announce_leftover_records(const RecoveryStore& store);

}  // namespace korin::daemon
