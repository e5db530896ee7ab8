/*
 * Clears abandoned files, then reads each listed record in full to learn its length at 16 kHz and
 * announces it; one that fails does not stop the rest.
 */
#include "recovery/leftover_records.hpp"

#include <fmt/format.h>

#include "korin/core/stderr.hpp"
#include "korin/core/stdout_lines.hpp"
#include "recovery/abandoned_files.hpp"
#include "recovery/record_audio.hpp"
#include "recovery/record_id.hpp"

namespace korin::daemon {

void announce_leftover_records(const RecoveryStore& store) {
  remove_abandoned_files(store.directory);
  auto entries = list_spools(store.directory);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const auto mono = read_record_16k(*store.key, entry);
    if (!mono) {
      err_line(fmt::format("⚠  encrypted recovery record is unreadable: {}", mono.error().text()));
      continue;
    }
    // The same id the retry request and the pipeline's own announcements use.
    if (auto id = record_id(SpoolRecord{entry.path})) {
      // The length is a sample count: 32,000 means two seconds. A record without an id is passed
      // over silently.
      out::evt::recovery_available(*id, mono->size());
    }
  }
}

}  // namespace korin::daemon
