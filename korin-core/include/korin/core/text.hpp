// Small text helpers shared by the parsers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "korin/core/utf8.hpp"  // the trim and the check that most users of these need too

namespace korin {

// A line break found in a text: its length in bytes (0: none) and its code point. The breaks
// are those a reader may end a line at: "\n", "\r", VT, FF, FS, GS, RS, NEL (U+0085), LS
// (U+2028) and PS (U+2029), as Python's str.splitlines() and many toolkits split.
struct LineBreak {
  std::size_t length = 0;
  char32_t code_point = 0;
};
// The line break that begins at text[at], if one does.
LineBreak line_break_at(std::string_view text, std::size_t at);

// Lower-cases A-Z only; every other byte is kept.
std::string ascii_lower(std::string_view text);
// Text made safe for one log line: controls, every line break of the standard-output rule
// (stdout.hpp) and the backslash become escapes, so a value can never start a line of its own
// on the daemon's standard output.
std::string escape_for_log(std::string_view text);
// Whether `text` holds a control character (U+0000-U+001F, U+007F) or a line break of the
// standard-output rule: inside a protocol line, any of them could end it.
bool has_control_character(std::string_view text);

}  // namespace korin
