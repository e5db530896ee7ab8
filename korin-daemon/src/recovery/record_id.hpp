// A recovery record as the daemon names it to the front end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korin::daemon {

// One spool file of a session.
struct SpoolRecord {
  std::filesystem::path path;
};

// Its id: the whole file name; none when that is not an ordinary UTF-8 name.
std::optional<std::string> record_id(const SpoolRecord& record);

}  // namespace korin::daemon
