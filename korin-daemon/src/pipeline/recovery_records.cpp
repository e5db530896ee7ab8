#include "pipeline/recovery_records.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "korin/core/error.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/text.hpp"

namespace korin::daemon {

std::optional<std::string> record_id(const SpoolRecord& record) {
  std::string name = record.path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

void announce_available(const std::vector<SpoolRecord>& records) {
  for (const auto& r : records) {
    if (auto id = record_id(r)) out::line(fmt::format("[evt] recovery-available id={}", *id));
  }
}

std::optional<std::string> remove_record(const SpoolRecord& record) {
  if (std::remove(record.path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return fmt::format("recovery I/O error: {}", os_error_text(errno));
}

}  // namespace korin::daemon
