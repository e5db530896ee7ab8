// UTF-8 validity of command-line and environment bytes.
#pragma once

#include <string_view>

namespace korin::daemon::cli {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace korin::daemon::cli
