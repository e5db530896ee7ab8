// Standard error: warnings and reports written straight to the descriptor, each text in one
// write where the system allows, so lines from several threads never interleave inside a line.
// A terminal shows it beside standard output, and its warnings carry error texts: a line
// written here takes the standard-output rule of stdout.hpp, so that no text in it can start
// a line that reads as one of the daemon's own.
#pragma once

#include <string_view>

namespace korin {

// Writes all of `text` as it is (whole lines of fixed text, or lines already escaped); an
// interrupted write goes on, a failed one is dropped, since nowhere is left to report it.
void err_write(std::string_view text);
// Writes `text` followed by "\n", in one write, its continuation lines escaped.
void err_line(std::string_view text);

}  // namespace korin
