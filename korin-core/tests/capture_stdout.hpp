// Runs a callable with file descriptor 1 redirected to a temporary file; gives what it wrote.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace korin::testing_support {

template <typename F>
std::string capture_stdout(F&& body) {
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(tmp), STDOUT_FILENO);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(tmp);
  return text;
}

}  // namespace korin::testing_support
