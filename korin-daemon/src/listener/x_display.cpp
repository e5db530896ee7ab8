/*
 * Opens X connections that close with their owning pointer, each marked close-on-exec so that
 * programs started later do not inherit its socket.
 */
#include "listener/x_display.hpp"

#include <X11/Xlib.h>

#include "korin/core/descriptors.hpp"

namespace korin::daemon {

void DisplayCloser::operator()(Display* d) const { XCloseDisplay(d); }

DisplayPtr open_display(const std::string& name) {
  DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (display) set_close_on_exec(ConnectionNumber(display.get()));
  return display;
}

}  // namespace korin::daemon
