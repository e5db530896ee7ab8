// Whole reads and writes on a descriptor: an interrupted call is retried, and a call that
// makes no progress is an error rather than a loop that spins for ever.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>

namespace korin {

// Calls `call` again while it fails with EINTR; its last result.
template <typename F>
auto retry_on_eintr(F&& call) {
  auto rc = call();
  while (rc < 0 && errno == EINTR) rc = call();
  return rc;
}

// How far a whole transfer got.
struct IoOutcome {
  std::size_t done = 0;
  int error = 0;  // errno of the failed call; EIO for a call that transferred nothing
  explicit operator bool() const { return error == 0; }
};

// Repeats `step(done)`, which transfers part of what is left after `done` of `len` bytes and
// returns its count or -1 with errno, until all is done: the loop under the writers below.
template <typename Step>
IoOutcome transfer_all(std::size_t len, Step&& step) {
  IoOutcome r;
  while (r.done < len) {
    const auto n = step(r.done);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    if (n == 0) {
      r.error = EIO;
      return r;
    }
    r.done += static_cast<std::size_t>(n);
  }
  return r;
}

// Writes every byte of `data`, with write(2).
IoOutcome write_all(int fd, std::span<const std::byte> data);
IoOutcome write_all(int fd, std::string_view text);
// Writes every byte of `data` from `offset` on, with pwrite(2).
IoOutcome pwrite_all(int fd, std::span<const std::byte> data, off_t offset);
// Writes every byte of `data` with send(2) and `flags` (MSG_NOSIGNAL, for one).
IoOutcome send_all(int fd, std::span<const std::byte> data, int flags);

// Reads until `out` is full or the end of the file: done < out.size() without an error is the end.
IoOutcome read_exact(int fd, std::span<std::byte> out);

}  // namespace korin
