/*
 * Writes text to standard error, discarding write failures. err_line escapes continuation lines
 * before adding its newline, so that newline stays unescaped.
 */
#include "korin/core/stderr.hpp"

#include <unistd.h>

#include <string>

#include "korin/core/posix_io.hpp"
#include "korin/core/stdout.hpp"

namespace korin {

void err_write(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

void err_line(std::string_view text) {
  std::string whole = out::escape_continuation_lines(text);
  whole.push_back('\n');
  err_write(whole);
}

}  // namespace korin
