// One listen daemon per user: an exclusive flock on <state dir>/korin.pid.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korin/core/error.hpp"
#include "korin/core/unique_fd.hpp"
#include "lifecycle/state_dir.hpp"

namespace korin::daemon {

// Holds the lock for as long as it lives; the OS drops it with the process too. It keeps the
// state directory it was taken in, for the rest of start-up to use.
class DaemonLock {
 public:
  DaemonLock(StateDir dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  DaemonLock(DaemonLock&& other) noexcept = default;
  DaemonLock& operator=(DaemonLock&& other) noexcept;
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;
  ~DaemonLock() { release(); }

  // Unlocks (a failure is ignored) and closes; later calls do nothing.
  void release();
  int fd() const { return fd_.get(); }
  const StateDir& dir() const { return dir_; }

 private:
  StateDir dir_;
  UniqueFd fd_;
};

struct AlreadyRunning {
  std::optional<std::uint32_t> pid;  // none when the lock file held no readable id
};
struct LockFileError {
  int errnum;  // opening, locking, truncating, writing or syncing the file failed
};
struct StateDirError {
  Error error;  // keeps the OS reason beneath "create <dir>"
};
using DaemonLockError = std::variant<AlreadyRunning, LockFileError, StateDirError>;

// The start-up error a failed attempt ends the listen run with.
Error to_startup_error(const DaemonLockError& error);

// Knobs for tests; the daemon uses the defaults.
struct LockOptions {
  std::chrono::milliseconds retry_for{500};
  std::chrono::milliseconds retry_every{50};
  int (*flock)(int fd, int operation) = nullptr;  // nullptr: the system call
};

// Resolves the state directory once, then takes the lock in it, retrying while another
// process holds it; then writes our pid and syncs.
std::expected<DaemonLock, DaemonLockError> acquire_daemon_lock(const LockOptions& options = {});

// The holder's id as the lock file's content gives it: trimmed decimal u32, optional '+'.
std::optional<std::uint32_t> parse_holder_pid(std::string_view content);

}  // namespace korin::daemon
