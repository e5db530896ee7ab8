#include "korin/core/text.hpp"

#include "unicode.hpp"

namespace korin {

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    const std::size_t len = unicode::decode_at(text, start, cp);
    if (len == 0 || !unicode::is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last sequence (at most four bytes).
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t cp = 0;
    const std::size_t len = unicode::decode_at(text, begin, cp);
    if (len != end - begin || !unicode::is_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = unicode::decode_at(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace korin
