/*
 * Picks the keysym by range: U+00E9 stays 0xE9, while U+20AC becomes 0x010020AC, as do control
 * characters other than newline and tab.
 */
#include "text_keysyms.hpp"

#include <X11/keysym.h>

namespace korin::inject {

unsigned long keysym_for_code_point(char32_t code_point) {
  if (code_point == U'\n') return XK_Return;
  if (code_point == U'\t') return XK_Tab;
  const bool latin1_printable =
      (code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF);
  if (latin1_printable) return code_point;
  return 0x01000000 | code_point;
}

}  // namespace korin::inject
