#include "korin/core/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "korin/core/stdout.hpp"

namespace korin {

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
    if (const out::LineBreak brk = out::line_break_at(text, i); brk.length > 1) {
      escaped += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(brk.code_point));
      i += brk.length - 1;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\\') {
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
    if (c < 0x20 || c == 0x7F || out::line_break_at(text, i).length != 0) return true;
  }
  return false;
}

}  // namespace korin
