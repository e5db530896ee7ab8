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

namespace {

// "2026-01-02T": how a log line's timestamp begins.
bool begins_with_timestamp(std::string_view line) {
  constexpr std::string_view shape = "dddd-dd-ddT";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

}  // namespace

bool begins_own_line(std::string_view line) {
  const auto begins = [&](std::string_view start) { return line.starts_with(start); };
  return std::ranges::any_of(kProtocolPrefixes, begins) || std::ranges::any_of(kOwnLineStarts, begins) ||
         begins_with_timestamp(line) || begins(kUnknownTime);
}

std::string escape_continuation_lines(std::string_view text) {
  // The first bytes of every line break.
  constexpr std::string_view kBreakLeads = "\n\r\v\f\x1c\x1d\x1e\xc2\xe2";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find_first_of(kBreakLeads); at != std::string_view::npos;
       at = text.find_first_of(kBreakLeads, at)) {
    const LineBreak brk = line_break_at(text, at);
    if (brk.length == 0) {
      ++at;
      continue;
    }
    at += brk.length;
    out.append(text.substr(from, at - from));
    from = at;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with('\\') || begins_own_line(rest)) out.push_back('\\');
  }
  out.append(text.substr(from));
  // The line's own end would join a last "\r" into one "\r\n" break.
  if (text.ends_with('\r')) out.push_back('\\');
  return out;
}

}  // namespace korin::out
