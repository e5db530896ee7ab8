// A record's audio as a retry transcribes it and start-up counts it: 16 kHz mono.
#pragma once

#include <vector>

#include "recovery/spool_file.hpp"

namespace korin::daemon {

// The 16 kHz mono samples of the record. The header is not authenticated, so a sample rate
// that no capture delivers is refused as an invalid record before anything is read: within
// the capture's rates the 16 kHz audio is at most twice as long as what was read and
// authenticated, whatever the options of the session that recorded it. Running out of memory
// is a record error too.
RecoveryResult<std::vector<float>> read_record_16k(const RecoveryKey& key, const SpoolEntry& entry);

}  // namespace korin::daemon
