#include "korin/core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace korin {
namespace {

// Each sequence at the edges of the standard's table of well-formed byte sequences.
TEST(DecodeUtf8At, AcceptsExactlyTheWellFormedSequences) {
  struct Case {
    std::string_view bytes;
    std::size_t length;  // 0: not a sequence
    char32_t code_point;
  } cases[] = {
      {std::string_view("\0", 1), 1, 0x00},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a continuation byte on its own
      {"\xC0\x80", 0, 0},          // overlong U+0000
      {"\xC1\xBF", 0, 0},          // overlong U+007F
      {"\xE0\x9F\xBF", 0, 0},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong U+FFFF
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", 0, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},  // U+110000
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},  // cut short
      {"\xE2(\xAC", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = U'?';
    EXPECT_EQ(decode_utf8_at(c.bytes, 0, cp), c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(cp, c.length == 0 ? U'?' : c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
  }
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8_at("a\xC3\xA9", 1, cp), 2u);
  EXPECT_EQ(cp, U'\u00E9');
}

TEST(AppendUtf8, EncodesWhatDecodeReadsBack) {
  for (char32_t cp : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes;
    append_utf8(bytes, cp);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8_at(bytes, 0, back), bytes.size()) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(back, cp);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  const std::string_view r = "\xEF\xBF\xBD";
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"plain é€😀", "plain é€😀"},
      {"\xE2\x82", std::string(r)},                   // a cut sequence is one
      {"\xF0\x9F\x98 x", std::string(r) + " x"},      // also when more follows
      {"\xC0\xAF", std::string(r) + std::string(r)},  // no sequence starts with C0
      {"\xE0\x80\xAF", std::string(r) + std::string(r) + std::string(r)},
      {"\xED\xA0\x80", std::string(r) + std::string(r) + std::string(r)},
      {"\xF4\x90\x80\x80", std::string(r) + std::string(r) + std::string(r) + std::string(r)},
      // The standard's own example of U+FFFD substitution.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + std::string(r) + std::string(r) + std::string(r) + "b" + std::string(r) + "c" + std::string(r) +
           std::string(r) + "d"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), want) << testing::PrintToString(bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(bytes)));
  }
}

TEST(Utf8Characters, SplitCountAndCutAtCharacterBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::string_view first_two;
    std::string_view at_most_three_bytes;
  } cases[] = {
      {"", 0, "", ""},
      {"abcd", 4, "ab", "abc"},
      {"aé日🙂", 4, "aé", "aé"},
      {"日本", 2, "日本", "日"},
      {"🙂", 1, "🙂", ""},
      {"e\xCC\x81", 2, "e\xCC\x81", "e\xCC\x81"},  // a combining accent is a character of its own
      // Stray bytes count one each, the continuation bytes after them with them.
      {"\x80\x80"
       "a\xFF",
       3,
       "\x80\x80"
       "a",
       "\x80\x80"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_char_count(c.text), c.count) << c.text;
    EXPECT_EQ(utf8_prefix(c.text, 2), c.first_two) << c.text;
    EXPECT_EQ(utf8_truncate(c.text, 3), c.at_most_three_bytes) << c.text;
  }
  EXPECT_EQ(utf8_char_length_at("a\xE6\x97\xA5", 1), 3u);
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(UnicodeWhiteSpace, IsTheWhiteSpaceProperty) {
  for (char32_t c : {0x09u, 0x0Au, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu,
                     0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x08u, 0x0Eu, 0x1Fu, 0x21u, 0x200Bu, 0x180Eu, 0xFEFFu}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Latin1, Conversions) {
  struct Case {
    std::string_view utf8;
    std::string_view latin1;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xC3\x9F", "caf\xE9 \xDF"},  // é ß fit
      {"\xE6\x97\xA5 \xF0\x9F\x99\x82", "? ?"},  // 日 and an emoji do not
      {"bad \xC3 end", "bad ? end"},             // cut sequence
      {"\x80lone", "?lone"},                     // stray continuation byte
      {"\xC1\x81", "??"},                        // an overlong "A" is two bad bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_latin1(c.utf8), c.latin1) << c.utf8;
  }
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \xDF"), "caf\xC3\xA9 \xC3\x9F");
}

}  // namespace
}  // namespace korin
