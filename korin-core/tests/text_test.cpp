/*
 * Checks the helpers that trim, fold, validate and escape UTF-8 text, mostly through tables of
 * input and expected output. The rows gather at the edges: multi-byte spaces, malformed sequences,
 * and separators that break a line without being ASCII controls.
 */
#include "korin/core/text.hpp"

#include <gtest/gtest.h>

namespace korin {
namespace {

TEST(TrimUnicodeSpace, RemovesWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u200bx", "\u200bx"},      // zero-width space is not White_Space
      {"x\xe3\x80", "x\xe3\x80"},  // a cut-off sequence is not space
      {"\xc0\xa0x", "\xc0\xa0x"},  // nor is an overlong encoding of U+0020
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.input), c.trimmed) << c.input;
}

// É is two bytes in UTF-8, neither of them in A-Z, so it has to come through unchanged.
TEST(AsciiLower, FoldsOnlyAsciiLetters) { EXPECT_EQ(ascii_lower("AbC-É1"), "abc-É1"); }

TEST(IsValidUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ⟶ \U0001F600"));
  // In order: a byte that never occurs, a lone continuation byte, a cut sequence, an overlong
  // slash, a surrogate, a value above U+10FFFF, and a cut sequence after valid text.
  for (std::string_view bad : {"\xff", "\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x9f"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(EscapeForLog, EscapesControlsLineSeparatorsAndBackslash) {
  // The backslash is doubled so that a literal `\n` typed in the input stays distinct from an
  // escaped line break.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Paste", "Paste"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[31m", "\\u{1b}[31m"},
      {"x\u2028y\u0085z", "x\\u{2028}y\\u{85}z"},
      {"é", "é"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_for_log(in), want);
}

TEST(HasControlCharacter, CountsLineSeparatorsAsControls) {
  // U+2027 and U+202A sit on either side of the two separators and guard against a range that is
  // too wide. A lone 0xC2, the first byte of U+0085, does not count. The NUL row needs its
  // explicit length, since a view made from the plain literal would be empty.
  const std::pair<std::string_view, bool> cases[] = {
      {"1-ab.krec", false},
      {"ünïcode ⟶ \U0001F600", false},
      {"a\nb", true},
      {"\x1b[2K", true},
      {"del\x7f", true},
      {"nel\u0085", true},
      {"ls\u2028", true},
      {"ps\u2029", true},
      {"\u2027\u202a", false},
      {"\xc2", false},
      {std::string_view("\0", 1), true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(has_control_character(text), want) << text;
}

}  // namespace
}  // namespace korin
