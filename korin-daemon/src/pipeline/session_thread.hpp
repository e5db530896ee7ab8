// Starting one of a session's own detached threads.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "korin/core/error.hpp"
#include "korin/core/log.hpp"
#include "korin/core/thread.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon {

// Runs `body` on a detached thread named `name` (the OS keeps 15 bytes of it). The error is
// "<what>: <OS error>", the text with which the worker stops.
template <typename F>
Status spawn_session_thread(std::string_view name, std::string_view what, F body) {
  try {
    // An exception must not end the daemon; the thread's channels close as it unwinds.
    // Detached: stopping a session only signals it over its channels, and the thread may
    // still be inside a transcription pass that its owner must not wait for.
    spawn_thread(std::string(name), std::move(body), [](std::string_view os_name, std::exception_ptr error) {
      log::error("daemon", fmt::format("{} panicked: {}", os_name, exception_text(error)));
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(fmt::format("{}: {}", what, os_error_text(e.code().value())));
  }
}

}  // namespace korin::daemon
