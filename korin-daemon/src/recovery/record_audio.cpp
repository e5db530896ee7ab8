#include "recovery/record_audio.hpp"

#include <cerrno>
#include <cmath>
#include <new>

#include "korin/audio/convert.hpp"

namespace korin::daemon {

namespace {

// The conversion's output length, in floating point so no header can overflow it.
double length_16k(std::size_t samples, std::uint32_t rate, std::uint16_t channels) {
  const auto frames = static_cast<double>(samples / channels);
  return rate == 16000 ? frames : std::ceil(frames / (static_cast<double>(rate) / 16000.0));
}

}  // namespace

RecoveryResult<std::vector<float>> read_record_16k(const RecoveryKey& key, const SpoolEntry& entry,
                                                   std::uint64_t max_seconds) {
  auto samples = read_spool_samples(key, entry);
  if (!samples) return std::unexpected(std::move(samples.error()));
  const double limit = (static_cast<double>(max_seconds) + static_cast<double>(RECORD_LENGTH_MARGIN_SECS)) * 16000.0;
  if (length_16k(samples->size(), entry.sample_rate, entry.channels) > limit) {
    return recovery_failure(RecoveryError::invalid("recording is longer than any session"));
  }
  try {
    return audio::to_mono_16k(*samples, entry.sample_rate, entry.channels);
  } catch (const std::bad_alloc&) {
    return recovery_failure(RecoveryError::io(ENOMEM));
  }
}

}  // namespace korin::daemon
