#include "korin/core/stdout.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "korin/core/posix_io.hpp"

namespace korin::out {

namespace {

std::atomic<int> first_write_error{0};

void note_write_error(int err) {
  if (err == EPIPE) return;
  int none = 0;
  first_write_error.compare_exchange_strong(none, err);
}

// Raw write(2): the stream stays unbuffered on our side, so a line leaves the process as soon
// as it is written, pipe or not. EPIPE is left to SIGPIPE's default.
void write_whole(int fd, std::string_view text) {
  if (auto r = write_all(fd, text); !r) note_write_error(r.error);
}

}  // namespace

std::mutex& lock() {
  static std::mutex* m = new std::mutex;  // never destroyed: writers may outlive main
  return *m;
}

void write(std::string_view text) {
  std::lock_guard guard(lock());
  // Anything a library put into stdio's buffer goes first.
  if (std::fflush(stdout) != 0) note_write_error(errno);
  write_whole(STDOUT_FILENO, text);
}

int write_error() {
  std::lock_guard guard(lock());
  if (std::fflush(stdout) != 0) note_write_error(errno);
  return first_write_error.load();
}

void line(std::string_view text) {
  std::string whole = escape_continuation_lines(text);
  whole.push_back('\n');
  write(whole);
}

std::string escape_continuation_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t brk; (brk = text.find_first_of("\r\n", from)) != std::string_view::npos;) {
    out.append(text.substr(from, brk + 1 - from));
    from = brk + 1;
    const std::string_view rest = text.substr(from);
    if (std::ranges::any_of(kProtocolPrefixes, [&](std::string_view p) { return rest.starts_with(p); })) {
      out.push_back('\\');
    }
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace korin::out
