#include "recovery/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "korin/core/posix_io.hpp"

namespace korin::daemon {

namespace {

// Only a sweep holds a new file's lock, and only for as long as it takes to look at it and
// remove it; anything that holds it longer must not keep the recording's writer waiting.
int lock_new_file(int fd) {
  constexpr auto kPatience = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (retry_on_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

}  // namespace

RecoveryResult<UniqueFd> create_locked(const std::filesystem::path& path) {
  // A sweep elsewhere can take the new file's lock in the instant before this one does, find
  // it empty and remove it: the file is then made again. Sweeps are rare, so a few tries do.
  constexpr int kTries = 4;
  for (int tried = 1;; ++tried) {
    UniqueFd fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return recovery_failure(RecoveryError::io(errno));
    if (const int err = lock_new_file(fd.get()); err != 0) {
      if (names_open_file(path, fd.get())) ::unlink(path.c_str());  // empty, and of no use to anyone
      return recovery_failure(RecoveryError::io(err));
    }
    if (names_open_file(path, fd.get())) return fd;
    if (tried == kTries) return recovery_failure(RecoveryError::io(ENOENT));
  }
}

std::optional<UniqueFd> lock_if_abandoned(const std::filesystem::path& path) {
  // Neither a FIFO (which would block the open) nor a link (which could point anywhere).
  UniqueFd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return std::nullopt;
  // Renamed away or replaced meanwhile: what the path names now was not looked at.
  if (!names_open_file(path, fd.get())) return std::nullopt;
  return fd;
}

}  // namespace korin::daemon
