#include "recovery/leftover_records.hpp"

#include <fmt/format.h>

#include "korin/audio/convert.hpp"
#include "korin/core/stdout.hpp"
#include "pipeline/recovery_records.hpp"
#include "pipeline/stderr_line.hpp"

namespace korin::daemon {

void announce_leftover_records(const RecoveryStore& store) {
  auto entries = list_spools(store.directory);
  if (!entries) return;
  for (const auto& entry : *entries) {
    auto samples = read_spool_samples(*store.key, entry);
    if (!samples) {
      err_line(fmt::format("⚠  encrypted recovery record is unreadable: {}", samples.error().text()));
      continue;
    }
    const auto mono = audio::to_mono_16k(*samples, entry.sample_rate, entry.channels);
    // The same id the retry request and the pipeline's own announcements use.
    if (auto id = record_id(SpoolRecord{entry.path})) {
      out::line(fmt::format("[evt] recovery-available id={} samples={}", *id, mono.size()));
    }
  }
}

}  // namespace korin::daemon
