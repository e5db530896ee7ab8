#include "lifecycle/state_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "korin/core/dirs.hpp"

namespace korin::daemon {

namespace {

// The directory holds the lock and the control socket: whoever else may write there could
// swap in a socket of their own, so only a directory of this user's, closed to others, serves.
Status check_ours(const std::filesystem::path& dir) {
  struct stat st {};
  const int err = ::stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) return std::unexpected(Error(os_error_text(err)).context(fmt::format("create {}", dir.string())));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("state directory {} is owned by uid {}, not by this user (uid {})", dir.string(), st.st_uid,
                            ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("state directory {} is writable by group or others (mode {:04o})", dir.string(),
                            st.st_mode & 07777));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> state_dir() {
  auto cache = cache_dir();
  if (!cache) return fail("no cache dir on this platform");
  std::filesystem::path dir = *cache / "korin";
  auto create_error = [&](int err) {
    return std::unexpected(Error(os_error_text(err)).context(fmt::format("create {}", dir.string())));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return create_error(ec.value());
  // Private from the first moment, whatever the umask.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return create_error(errno);
  if (auto ours = check_ours(dir); !ours) return std::unexpected(std::move(ours.error()));
  return dir;
}

}  // namespace korin::daemon
