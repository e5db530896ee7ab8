// From typed text to X keysyms, without the process locale: every text we type is UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korin::inject {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes
};

// The bytes of the character that starts at byte `at`: a lead byte with its continuation
// bytes, so that nothing is lost even in text that is not valid UTF-8.
std::size_t next_char_len(std::string_view text, std::size_t at);

// The character that starts at byte `at`; nullopt when the bytes there do not form one.
std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t at);

// The keysym a client reads back as this character: Latin-1 keysyms equal their code
// points, every other character has its Unicode keysym; line breaks and tabs are keys.
// An X KeySym; the header stays free of X11/X.h, whose macros collide with other headers.
unsigned long keysym_for_code_point(char32_t code_point);

}  // namespace korin::inject
