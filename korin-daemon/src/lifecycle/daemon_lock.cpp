#include "lifecycle/daemon_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "korin/core/posix_io.hpp"
#include "korin/core/text.hpp"
#include "lifecycle/state_dir.hpp"

namespace korin::daemon {

namespace {

UniqueFd open_in(const StateDir& dir, int flags, mode_t mode = 0) {
  return UniqueFd(retry_on_eintr(
      [&] { return ::openat(dir.fd.get(), std::string(kPidFileName).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
}

std::optional<std::uint32_t> read_holder_pid(const StateDir& dir) {
  const UniqueFd fd = open_in(dir, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string content;
  char buf[256];
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > 4096) break;  // no id is that long; do not slurp a huge file
  }
  return parse_holder_pid(content);
}

bool write_all_at(int fd, std::string_view text) {
  const auto r = pwrite_all(fd, std::as_bytes(std::span(text)), 0);
  if (!r) errno = r.error;
  return static_cast<bool>(r);
}

// Truncate, write "<pid>\n", sync: only once the lock is ours, so a holder's file is never touched.
bool record_pid(int fd) {
  if (retry_on_eintr([&] { return ::ftruncate(fd, 0); }) < 0) return false;
  if (!write_all_at(fd, fmt::format("{}\n", ::getpid()))) return false;
  return retry_on_eintr([&] { return ::fsync(fd); }) == 0;
}

}  // namespace

DaemonLock& DaemonLock::operator=(DaemonLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void DaemonLock::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::optional<std::uint32_t> parse_holder_pid(std::string_view content) {
  if (!korin::is_valid_utf8(content)) return std::nullopt;
  std::string_view text = trim_unicode_space(content);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Error to_startup_error(const DaemonLockError& error) {
  if (const auto* running = std::get_if<AlreadyRunning>(&error)) {
    if (running->pid) {
      return Error(fmt::format("korin-daemon already running as PID {} — only one daemon per user session is supported",
                               *running->pid));
    }
    return Error("korin-daemon already running (PID unknown) — only one daemon per user session is supported");
  }
  if (const auto* file = std::get_if<LockFileError>(&error)) {
    return Error(fmt::format("acquire daemon lock: io: {}", os_error_text(file->errnum)));
  }
  // "acquire daemon lock: create <dir>" with the OS reason kept beneath it.
  const auto& chain = std::get<StateDirError>(error).error.chain();
  std::string top = fmt::format("acquire daemon lock: {}", chain.empty() ? "" : chain.front());
  if (chain.size() < 2) return Error(std::move(top));
  Error out(chain.back());
  for (size_t i = chain.size() - 2; i > 0; --i) out.context(chain[i]);
  return std::move(out).context(std::move(top));
}

std::expected<DaemonLock, DaemonLockError> acquire_daemon_lock(const LockOptions& options) {
  auto do_flock = options.flock != nullptr ? options.flock : &::flock;
  const auto deadline = std::chrono::steady_clock::now() + options.retry_for;
  std::optional<std::uint32_t> holder;
  // Once: every attempt, and the socket after the lock, use the one directory checked here.
  auto dir = state_dir();
  if (!dir) return std::unexpected(StateDirError{std::move(dir.error())});
  while (true) {
    // A symbolic link there would have us truncate whatever it points at.
    UniqueFd fd = open_in(*dir, O_RDWR | O_CREAT, 0666);
    if (!fd) return std::unexpected(LockFileError{errno});

    if (retry_on_eintr([&] { return do_flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
      if (!record_pid(fd.get())) return std::unexpected(LockFileError{errno});
      return DaemonLock(std::move(*dir), std::move(fd));
    }
    int err = errno;
    // Only "would block" means another daemon; anything else is this system's own failure,
    // and naming a stale pid for it would send the user after the wrong process.
    if (err != EWOULDBLOCK) return std::unexpected(LockFileError{err});
    holder = read_holder_pid(*dir);
    fd.reset();
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(AlreadyRunning{holder});
    std::this_thread::sleep_for(options.retry_every);
  }
}

}  // namespace korin::daemon
