// What writers that are gone left in the recovery directory, which nothing lists and nothing
// else would ever remove.
#pragma once

#include <filesystem>
#include <string_view>

namespace korin::daemon {

// Removes from `directory` every exact copy (its record's name with EXACT_COPY_SUFFIX) and every
// record too short to hold a header whose writer is gone; a file a live writer holds stays (see
// writer_lock.hpp), however old it is. A copy is never put in its record's place: one beside its
// record cannot be proven complete (the format has no end marker, and a copy cut at a frame
// boundary looks whole), so the record stands; one whose record is missing belongs to a
// dictation that was delivered, and offering it would deliver it again.
void remove_abandoned_files(const std::filesystem::path& directory);

// Removes the record that `id` names in `directory` when it is too short to hold a header and
// no writer holds it: a retry's id that no listed record has.
void remove_abandoned_record(const std::filesystem::path& directory, std::string_view id);

}  // namespace korin::daemon
