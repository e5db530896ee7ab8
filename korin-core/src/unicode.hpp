// Character classes used by the text rewriters.
#pragma once

namespace korin::unicode {

// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

}  // namespace korin::unicode
