/*
 * Names threads and logs exceptions that reach them, with "unknown panic" standing for null or
 * non-standard exceptions.
 */
#include "korin/core/thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include "korin/core/log.hpp"

namespace korin {

std::string exception_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic";
}

void log_thread_panic(std::string_view name, std::exception_ptr error) {
  log::error("thread", fmt::format("{} panicked: {}", name, exception_text(error)));
}

void name_this_thread(std::string_view name) {
  // Linux allows 15 bytes plus the terminator and rejects longer names outright, hence the cut.
  const std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace korin
