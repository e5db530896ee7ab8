// UTF-8 decoding and character classes used by the text rewriters.
#pragma once

#include <cstddef>
#include <string_view>

namespace korin::unicode {

// Decodes the sequence at `text[i]`; gives its length in bytes, or 0 for an invalid
// sequence (the caller then takes one byte on its own).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& code_point);

bool is_white_space(char32_t c);
// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

}  // namespace korin::unicode
