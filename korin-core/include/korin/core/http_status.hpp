// HTTP status codes as people read them.
#pragma once

#include <string>

namespace korin {

// The three-digit code with its standard reason phrase: "404 Not Found", or
// "599 <unknown status code>" for a code without one.
std::string http_status_text(long code);

}  // namespace korin
