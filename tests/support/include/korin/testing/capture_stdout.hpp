// Standard output (or error) of a piece of test code: file descriptor 1 (or 2) goes to a
// temporary file while the code runs, so lines written straight to the descriptor are caught too.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace korin::testing_support {

namespace detail {

inline std::string read_all(std::FILE* file) {
  std::string text;
  std::fflush(file);
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

// Sends descriptor `fd` to a temporary file until `restore`.
class Redirect {
 public:
  explicit Redirect(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    restore();
    std::fclose(file_);
  }
  std::string text() const { return read_all(file_); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace detail

// What `body` wrote to standard output.
template <typename F>
std::string capture_stdout(F&& body) {
  detail::Redirect redirect;
  body();
  redirect.restore();
  return redirect.text();
}

// What `body` wrote to standard error.
template <typename F>
std::string capture_stderr(F&& body) {
  detail::Redirect redirect(STDERR_FILENO);
  body();
  redirect.restore();
  return redirect.text();
}

// As capture_stdout, but after `body` keeps collecting until `needle` shows up (written by
// another thread) or `patience` has passed.
template <typename F>
std::string capture_stdout_until(F&& body, std::string_view needle,
                                 std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  detail::Redirect redirect;
  body();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string text = redirect.text();
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = redirect.text();
  }
  return text;
}

}  // namespace korin::testing_support
