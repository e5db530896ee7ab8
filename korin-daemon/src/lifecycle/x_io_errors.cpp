/*
 * Ends the process with status 1 inside the callback, because Xlib itself exits once such a
 * handler returns.
 */
#include "lifecycle/x_io_errors.hpp"

#include <X11/Xlib.h>

#include "korin/core/log.hpp"
#include "korin/core/process_exit.hpp"

namespace korin::daemon {

void install_x_io_error_handler() {
  XSetIOErrorHandler([](Display*) -> int {
    log::error("daemon", "X server connection lost; exiting");
    exit_process(1);
  });
}

}  // namespace korin::daemon
