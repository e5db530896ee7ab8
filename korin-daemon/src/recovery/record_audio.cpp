/*
 * Checks a record's sample rate, reads its samples with the key and converts them to 16 kHz mono,
 * returning each failure handled here as a RecoveryError.
 */
#include "recovery/record_audio.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <new>

#include "korin/audio/capture.hpp"
#include "korin/audio/convert.hpp"

namespace korin::daemon {

RecoveryResult<std::vector<float>> read_record_16k(const RecoveryKey& key, const SpoolEntry& entry) {
  if (entry.sample_rate < audio::MIN_CAPTURE_RATE || entry.sample_rate > audio::MAX_CAPTURE_RATE) {
    static const std::string reason =
        fmt::format("sample rate is outside {}–{} Hz", audio::MIN_CAPTURE_RATE, audio::MAX_CAPTURE_RATE);
    return recovery_failure(RecoveryError::invalid(reason));
  }
  auto samples = read_spool_samples(key, entry);
  if (!samples) return std::unexpected(std::move(samples.error()));
  // Only the conversion is covered: its failed allocation becomes ENOMEM, so a caller can skip
  // this record and go on.
  try {
    return audio::to_mono_16k(*samples, entry.sample_rate, entry.channels);
  } catch (const std::bad_alloc&) {
    return recovery_failure(RecoveryError::io(ENOMEM));
  }
}

}  // namespace korin::daemon
