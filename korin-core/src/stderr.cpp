#include "korin/core/stderr.hpp"

#include <unistd.h>

#include <string>

#include "korin/core/posix_io.hpp"

namespace korin {

void err_write(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

void err_line(std::string_view text) {
  std::string whole(text);
  whole.push_back('\n');
  err_write(whole);
}

}  // namespace korin
