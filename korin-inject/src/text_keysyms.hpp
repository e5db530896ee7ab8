// From typed text to X keysyms, without the process locale: every text we type is UTF-8.
#pragma once

namespace korin::inject {

// The keysym a client reads back as this character: Latin-1 keysyms equal their code
// points, every other character has its Unicode keysym; line breaks and tabs are keys.
// An X KeySym; the header stays free of X11/X.h, whose macros collide with other headers.
unsigned long keysym_for_code_point(char32_t code_point);

}  // namespace korin::inject
