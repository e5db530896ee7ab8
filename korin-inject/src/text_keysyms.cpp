#include "text_keysyms.hpp"

#include <X11/keysym.h>

namespace korin::inject {

std::size_t next_char_len(std::string_view text, std::size_t at) {
  std::size_t len = 1;
  while (at + len < text.size() && (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80) ++len;
  return len;
}

std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t len = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
  if (len == 0 || at + len > text.size()) return std::nullopt;
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(text[at + k]);
    if ((cont >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (cont & 0x3F);
  }
  return Utf8Char{cp, len};
}

unsigned long keysym_for_code_point(char32_t code_point) {
  if (code_point == U'\n') return XK_Return;
  if (code_point == U'\t') return XK_Tab;
  const bool latin1_printable =
      (code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF);
  if (latin1_printable) return code_point;
  return 0x01000000 | code_point;
}

}  // namespace korin::inject
