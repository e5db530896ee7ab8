// The daemon's standard output: one writer, one lock, whole lines, flushed at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "korin/core/text.hpp"  // line_break_at: the breaks of the rule below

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

// The one rule that lets a reader take the daemon's output apart again, line by line.
//
// A line break is wherever a reader may end a line: "\n", "\r", VT, FF, FS, GS, RS, NEL
// (U+0085), LS (U+2028) and PS (U+2029), the breaks that Python's str.splitlines() and many
// toolkits split at. Every line the daemon prints begins with a start: a protocol prefix, one
// of kOwnLineStarts, or a log line's timestamp (the log goes to standard output too); none
// begins with a backslash. A text inside a line (a transcript, a chat answer, an error, a path)
// may hold breaks: each line after one that begins with a backslash or with a start gets one
// backslash more, and so does the empty line after a "\r" that ends the text (the line's own
// end would join the two into one "\r\n"). So a reader that knows the starts takes a line that
// begins with a start for one of the daemon's, drops one backslash from a line that begins
// with one, and reads every other line, and those, as the text's continuation: it gets every
// text back exactly.

// How the daemon's human-readable lines begin: the status lines' marks, then the first words
// of the other progress lines of listen, record and devices.
inline constexpr std::array<std::string_view, 17> kOwnLineStarts{"✓",
                                                                 "⚠",
                                                                 "●",
                                                                 "○",
                                                                 "transcribing…",
                                                                 "translating…",
                                                                 "(empty ",
                                                                 "(silent ",
                                                                 "finishing dictation ",
                                                                 "  captured ",
                                                                 "recording in ",
                                                                 "korin-daemon listening ",
                                                                 "ipc socket: ",
                                                                 "Hint: ",
                                                                 "default input: ",
                                                                 "all input devices:",
                                                                 "  ["};

// What a log line's timestamp reads when the clock cannot be read; otherwise the timestamp
// has the shape "2026-01-02T03:04:05.000006Z".
inline constexpr std::string_view kUnknownTime = "<unknown time>";

// Whether `line` begins with a start, as a line of the daemon's own does.
bool begins_own_line(std::string_view line);

// `text`, one line's text without its line end, with its continuation lines escaped by the
// rule above; nothing else changes.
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
