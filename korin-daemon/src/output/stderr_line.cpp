#include "output/stderr_line.hpp"

#include <unistd.h>

#include <string>

#include "korin/core/posix_io.hpp"

namespace korin::daemon {

void err_line(std::string_view text) {
  std::string whole(text);
  whole.push_back('\n');
  // Nowhere is left to report a failed write to standard error.
  (void)write_all(STDERR_FILENO, whole);
}

}  // namespace korin::daemon
