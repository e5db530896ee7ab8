// The daemon's standard output: one writer, one lock, whole lines, flushed at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace korin::out {

// The kinds of machine-readable line of the daemon's standard output (stdout_lines.hpp writes
// them), each known by how it begins.
enum class LineTag : std::uint8_t {
  Event,
  Telemetry,
  Level,
  Partial,
  Timing,
  Raw,
  Translated,
  TranslateFailed,
  PolishFailed,
  Final,
};

// How every machine-readable line begins, in LineTag order: its tags and its transcript words.
// A reader takes a line that begins with one of these for a protocol line.
inline constexpr std::array<std::string_view, 10> kProtocolPrefixes{
    "[evt]",        "[evt-telemetry]",    "[lvl]",           "[partial]", "[timing]", "raw ⟶",
    "translated ⟶", "translate-failed ⟶", "polish-failed ⟶", "final ⟶"};
static_assert(kProtocolPrefixes.size() == static_cast<std::size_t>(LineTag::Final) + 1);

constexpr std::string_view prefix(LineTag tag) { return kProtocolPrefixes[static_cast<std::size_t>(tag)]; }

// `text` with one backslash put before every line after a break ("\n" or "\r") that begins
// with a protocol prefix: text inside a line (a transcript, a chat answer, an error) may
// break it, but never starts a line a reader could take for a protocol line. No protocol
// line begins with a backslash; nothing else changes.
std::string escape_continuation_lines(std::string_view text);

// Writes `text` (one or more whole lines, line ends included) in one locked write, as it is:
// for the program's own fixed lines.
void write(std::string_view text);
// Writes `line` followed by "\n" in one locked write, its continuation lines escaped.
void line(std::string_view line);
// The lock every standard-output writer holds while it writes.
std::mutex& lock();

// The OS error number of the first write (or stdio flush) to standard output that failed,
// 0 when none did. A closed pipe is not counted: SIGPIPE ends the process, and with it
// ignored the reader has gone and lost nothing it wanted.
int write_error();

}  // namespace korin::out
