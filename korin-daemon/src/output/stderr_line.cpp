#include "output/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korin::daemon {

void err_line(std::string_view text) {
  std::string whole(text);
  whole.push_back('\n');
  std::string_view rest = whole;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace korin::daemon
