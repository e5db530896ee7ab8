// UTF-8 text without the process locale: decoding, checking, repairing, trimming, counting.
// "Well formed" is the Unicode standard's: no overlong forms, no surrogates, nothing past
// U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korin {

// Decodes the sequence at `text[i]`: its length in bytes, with its value in `code_point`,
// or 0 when no well-formed sequence starts there (`code_point` is then left alone).
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& code_point);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` with each maximal subpart of an ill-formed sequence replaced by U+FFFD: a
// sequence cut short is one U+FFFD, every other bad byte one of its own.
std::string utf8_lossy(std::string_view bytes);

// Appends the encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space from both ends of UTF-8 text. Invalid bytes are not space.
std::string_view trim_unicode_space(std::string_view text);

// The bytes of the character that starts at `text[i]`: that byte with the continuation
// bytes after it, so that splitting a text this way loses nothing even when it is not
// valid UTF-8.
std::size_t utf8_char_length_at(std::string_view text, std::size_t i);

// The characters of `text` as utf8_char_length_at splits it; for valid UTF-8, its code points.
std::size_t utf8_char_count(std::string_view text);

// The first `n` characters of `text` (all of it when it has fewer).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a
// character.
std::string_view utf8_truncate(std::string_view text, std::size_t max_bytes);

// Latin-1 (ISO 8859-1), as X's STRING type holds text: a character beyond it becomes '?', as
// does each byte of an ill-formed sequence.
std::string utf8_to_latin1(std::string_view utf8);
std::string latin1_to_utf8(std::string_view latin1);

}  // namespace korin
