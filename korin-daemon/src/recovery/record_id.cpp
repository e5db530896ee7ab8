/*
 * Uses a record's file name as its id, refusing empty, dot and non-UTF-8 names.
 */
#include "recovery/record_id.hpp"

#include "korin/core/text.hpp"

namespace korin::daemon {

std::optional<std::string> record_id(const SpoolRecord& record) {
  std::string name = record.path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace korin::daemon
