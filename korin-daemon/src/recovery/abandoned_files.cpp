/*
 * Deletes spool files that writers left behind. A name is first sorted as a record or an exact
 * copy, and other names are left alone; the file is then locked, and judged only while the lock is
 * held. Failures are not reported: the file stays where it is.
 */
#include "recovery/abandoned_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "korin/core/log.hpp"
#include "recovery/spool_file.hpp"
#include "recovery/writer_lock.hpp"

namespace korin::daemon {

namespace fs = std::filesystem;

namespace {

enum class Leftover { ExactCopy, Record };

std::optional<Leftover> leftover_kind(std::string_view name) {
  if (is_record_name(name)) return Leftover::Record;
  if (name.ends_with(EXACT_COPY_SUFFIX) && is_record_name(name.substr(0, name.size() - EXACT_COPY_SUFFIX.size()))) {
    return Leftover::ExactCopy;
  }
  return std::nullopt;
}

void remove_if_abandoned(const fs::path& path, Leftover kind) {
  const auto held = lock_if_abandoned(path);
  if (!held) return;
  // Judged under the lock: no writer can change the file now.
  struct stat st {};
  // A record that cannot be measured is kept, and so is one of exactly SPOOL_HEADER_LEN bytes.
  if (kind == Leftover::Record && (::fstat(held->get(), &st) != 0 || st.st_size >= off_t{SPOOL_HEADER_LEN})) return;
  if (::unlink(path.c_str()) == 0) {
    log::debug("recovery", "removed a file a writer that is gone left behind", {{"path", path.string()}});
  }
}

}  // namespace

void remove_abandoned_files(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (const auto kind = leftover_kind(path.filename().native())) remove_if_abandoned(path, *kind);
  }
}

void remove_abandoned_record(const fs::path& directory, std::string_view id) {
  // A slash would make the id a path that can lead out of `directory`, so only a bare record name
  // goes on.
  if (id.find('/') != std::string_view::npos || !is_record_name(id)) return;
  remove_if_abandoned(directory / id, Leftover::Record);
}

}  // namespace korin::daemon
