// A record's audio as a retry transcribes it and start-up counts it: 16 kHz mono.
#pragma once

#include <cstdint>
#include <vector>

#include "recovery/spool_file.hpp"

namespace korin::daemon {

// Room past --max-seconds for the last period and the clock's slack.
inline constexpr std::uint64_t RECORD_LENGTH_MARGIN_SECS = 60;

// The 16 kHz mono samples of the record. The header is not authenticated, so a rate or
// channel count that would make the audio longer than a session of `max_seconds` can record
// is refused as an invalid record before anything is converted, and running out of memory
// is a record error too.
RecoveryResult<std::vector<float>> read_record_16k(const RecoveryKey& key, const SpoolEntry& entry,
                                                   std::uint64_t max_seconds);

}  // namespace korin::daemon
