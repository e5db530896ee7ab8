#include "lifecycle/state_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "korin/core/posix_io.hpp"

namespace korin::daemon {

namespace {

// The directory holds the lock and the control socket: whoever else may write there could
// swap in a socket of their own, so only a directory of this user's, closed to others, serves.
Status check_ours(const std::filesystem::path& dir, const struct stat& st) {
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

Result<StateDir> state_dir() {
  auto path = state_dir_path();
  if (!path) return std::unexpected(std::move(path.error()));
  std::filesystem::path dir = std::move(*path);
  auto create_error = [&](int err) {
    return std::unexpected(Error(os_error_text(err)).context(fmt::format("create {}", dir.string())));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return create_error(ec.value());
  // Private from the first moment, whatever the umask.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return create_error(errno);
  // Not followed: in a cache directory shared with others, a link planted under our name
  // would send the lock and the socket into a directory of someone else's choosing. O_PATH:
  // working in it needs search permission only, as it did through the path.
  UniqueFd fd(retry_on_eintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    const int err = errno;
    if (struct stat link{}; ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fail(fmt::format("state directory {} is a symbolic link", dir.string()));
    }
    return create_error(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return create_error(errno);
  if (auto ours = check_ours(dir, st); !ours) return std::unexpected(std::move(ours.error()));
  return StateDir{std::move(dir), std::move(fd)};
}

}  // namespace korin::daemon
