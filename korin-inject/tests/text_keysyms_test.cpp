#include "text_keysyms.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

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
    const auto decoded = decode_utf8_char(c.utf8, 0);
    ASSERT_TRUE(decoded) << c.utf8;
    EXPECT_EQ(decoded->length, c.utf8.size()) << c.utf8;
    EXPECT_EQ(keysym_for_code_point(decoded->code_point), c.keysym) << c.utf8;
  }
}

TEST(TextKeysyms, MalformedBytesAreNoCharacter) {
  for (std::string_view bytes : {"\xC3", "\x80", "\xE6\x97", "\xC3(", "\xFF"}) {
    EXPECT_FALSE(decode_utf8_char(bytes, 0)) << bytes;
  }
  EXPECT_EQ(decode_utf8_char("a\xC3\xA9", 1)->code_point, U'\u00E9');
}

}  // namespace
}  // namespace korin::inject
