#include "text_keysyms.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "korin/core/utf8.hpp"

namespace korin::inject {
namespace {

TEST(TextKeysyms, EachCharacterHasTheKeysymThatReadsBackAsIt) {
  struct Case {
    std::string_view utf8;
    unsigned long keysym;
  };
  const Case cases[] = {
      {"a", XK_a},
      {"~", XK_asciitilde},
      {"\xC3\x89", XK_Eacute},      // É: Latin-1 keysyms are their code points
      {"\xC3\xBF", XK_ydiaeresis},  // ÿ, the last of them
      {"\xC2\xA0", XK_nobreakspace},
      {"\xC5\x92", 0x1000152},          // Œ is beyond Latin-1
      {"\xCE\x91", 0x1000391},          // Greek capital alpha
      {"\xE6\x97\xA5", 0x10065E5},      // 日
      {"\xF0\x9F\x99\x82", 0x101F642},  // an emoji
      {"\n", XK_Return},
      {"\t", XK_Tab},
      {"\x7F", 0x100007F},  // not a printable Latin-1 keysym
  };
  for (const Case& c : cases) {
    char32_t code_point = 0;
    EXPECT_EQ(decode_utf8_at(c.utf8, 0, code_point), c.utf8.size()) << c.utf8;
    EXPECT_EQ(keysym_for_code_point(code_point), c.keysym) << c.utf8;
  }
}

TEST(TextKeysyms, MalformedBytesAreNoCharacter) {
  char32_t code_point = 0;
  for (std::string_view bytes : {"\xC3", "\x80", "\xE6\x97", "\xC3(", "\xFF"}) {
    EXPECT_EQ(decode_utf8_at(bytes, 0, code_point), 0u) << bytes;
  }
  // Typing once read these as characters (U+0041, U+D800, U+110000, U+140000); none is a
  // Unicode scalar value, so none has a keysym now.
  for (std::string_view bytes : {"\xC1\x81", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80"}) {
    EXPECT_EQ(decode_utf8_at(bytes, 0, code_point), 0u) << bytes;
  }
  EXPECT_EQ(decode_utf8_at("a\xC3\xA9", 1, code_point), 2u);
  EXPECT_EQ(code_point, U'\u00E9');
}

}  // namespace
}  // namespace korin::inject
