// A session's recovery records as the pipeline announces and removes them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korin::daemon {

// One spool file of a session.
struct SpoolRecord {
  std::filesystem::path path;
};

// Its id: the whole file name; none when that is not an ordinary UTF-8 name.
std::optional<std::string> record_id(const SpoolRecord& record);

// Prints "[evt] recovery-available id={}" for each record with an id.
void announce_available(const std::vector<SpoolRecord>& records);

// Removes the file: true when it is gone (removed now or before); otherwise the text of the
// error in the "recovery I/O error: {}" form.
std::optional<std::string> remove_record(const SpoolRecord& record);

}  // namespace korin::daemon
