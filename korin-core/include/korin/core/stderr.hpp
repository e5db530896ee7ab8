// Standard error: warnings and reports written straight to the descriptor, each text in one
// write where the system allows, so lines from several threads never interleave inside a line.
#pragma once

#include <string_view>

namespace korin {

// Writes all of `text`; an interrupted write goes on, a failed one is dropped, since nowhere
// is left to report it.
void err_write(std::string_view text);
// Writes `text` followed by "\n", in one write.
void err_line(std::string_view text);

}  // namespace korin
