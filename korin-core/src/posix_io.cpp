/*
 * Moves whole buffers through a file descriptor, where one system call may transfer only part. The
 * writers give transfer_all a callback that issues the call for whatever lies past the done count;
 * read_exact runs its own loop.
 */
#include "korin/core/posix_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace korin {

IoOutcome write_all(int fd, std::span<const std::byte> data) {
  return transfer_all(data.size(),
                      [&](std::size_t done) { return ::write(fd, data.data() + done, data.size() - done); });
}

IoOutcome write_all(int fd, std::string_view text) { return write_all(fd, std::as_bytes(std::span(text))); }

IoOutcome pwrite_all(int fd, std::span<const std::byte> data, off_t offset) {
  return transfer_all(data.size(), [&](std::size_t done) {
    // The file offset advances with done: a write at 100 with 30 bytes stored continues at 130.
    return ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
  });
}

IoOutcome send_all(int fd, std::span<const std::byte> data, int flags) {
  return transfer_all(data.size(),
                      [&](std::size_t done) { return ::send(fd, data.data() + done, data.size() - done, flags); });
}

IoOutcome read_exact(int fd, std::span<std::byte> out) {
  IoOutcome r;
  while (r.done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + r.done, out.size() - r.done);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    // End of input sets no error, so a short read shows only as done below out.size().
    if (n == 0) return r;
    r.done += static_cast<std::size_t>(n);
  }
  return r;
}

}  // namespace korin
