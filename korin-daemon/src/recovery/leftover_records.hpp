// Start-up announcement of the records earlier runs left behind.
#pragma once

#include <cstdint>

#include "recovery/spool_file.hpp"

namespace korin::daemon {

// One "[evt] recovery-available id={} samples={}" line per readable record, oldest first;
// unreadable records get a warning on standard error and stay on disk.
// `max_seconds`: the longest recording a session can make (--max-seconds).
void announce_leftover_records(const RecoveryStore& store, std::uint64_t max_seconds);

}  // namespace korin::daemon
