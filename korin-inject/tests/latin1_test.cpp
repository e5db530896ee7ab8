#include <gtest/gtest.h>

#include "x11_clipboard.hpp"

namespace korin::inject {
namespace {

TEST(ClipboardText, Latin1Conversions) {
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
}  // namespace korin::inject
