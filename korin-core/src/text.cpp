/*
 * Byte-level text helpers for UTF-8 input. line_break_at recognises one line break, and the log
 * escaper and control character test build on it.
 */
#include "korin/core/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace korin {

// A zero length means no break at this position. "\r\n" is reported as two breaks of one byte
// each.
LineBreak line_break_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) -> unsigned char {
    // Reading zero past the end keeps a truncated sequence, such as a final E2 80, from matching.
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
  };
  switch (byte(0)) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return {1, byte(0)};
    case 0xC2:
      if (byte(1) == 0x85) return {2, 0x85};
      break;
    case 0xE2:
      if (byte(1) == 0x80 && byte(2) == 0xA8) return {3, 0x2028};
      if (byte(1) == 0x80 && byte(2) == 0xA9) return {3, 0x2029};
      break;
    default:
      break;
  }
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string escape_for_log(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (const LineBreak brk = line_break_at(text, i); brk.length > 1) {
      escaped += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(brk.code_point));
      i += brk.length - 1;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\\') {
      // Doubling keeps a typed backslash and n distinct from an escaped newline.
      escaped += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      escaped += fmt::format("\\u{{{:x}}}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tabs count too, being below 0x20.
    if (c < 0x20 || c == 0x7F || line_break_at(text, i).length != 0) return true;
  }
  return false;
}

}  // namespace korin
