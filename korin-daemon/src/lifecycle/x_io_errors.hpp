#pragma once

namespace korin::daemon {

// Replaces Xlib's fatal I/O error handler, which calls exit() when a display connection
// breaks: that would run static destructors while the listener and injector threads live.
// Ours logs and ends the process the daemon's own way.
void install_x_io_error_handler();

}  // namespace korin::daemon
