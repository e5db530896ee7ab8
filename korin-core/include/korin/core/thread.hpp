// Starting a named thread whose escaping exception is reported instead of ending the process.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace korin {

// What a thread does with an exception that escaped its body: `name` is the thread's full name.
using ThreadPanicHandler = std::function<void(std::string_view name, std::exception_ptr error)>;

// The message of an escaped exception, or "unknown panic" for one that is not a std::exception.
std::string exception_text(std::exception_ptr error);

// The default handler: an error log line "<name> panicked: <text>".
void log_thread_panic(std::string_view name, std::exception_ptr error);

// Names the calling thread for the OS, which keeps only its first 15 bytes.
void name_this_thread(std::string_view name);

// Starts `body` on a thread named `name`; an exception escaping `body` goes to `on_panic` and
// goes no further. Throws std::system_error when no thread can be started.
template <typename F>
std::thread spawn_thread(std::string name, F body, ThreadPanicHandler on_panic = log_thread_panic) {
  return std::thread([name = std::move(name), body = std::move(body), on_panic = std::move(on_panic)]() mutable {
    name_this_thread(name);
    try {
      body();
    } catch (...) {
      try {
        on_panic(name, std::current_exception());
      } catch (...) {
        // A failing report must not end the process either.
      }
    }
  });
}

}  // namespace korin
