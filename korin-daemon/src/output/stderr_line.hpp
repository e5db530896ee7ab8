// Warning lines on standard error: each written whole in one write, so lines from several
// threads never interleave inside a line.
#pragma once

#include <string_view>

namespace korin::daemon {

// Writes `text` followed by "\n".
void err_line(std::string_view text);

}  // namespace korin::daemon
