/*
 * Hands X errors on registered displays to their listeners, or drops them where the listener is
 * empty, and passes errors on other displays to the handler set before, since Xlib keeps one
 * handler for the whole process.
 */
#include "korin/inject/x_errors.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <utility>

namespace korin::inject {
namespace {

std::mutex g_handler_mutex;
std::map<Display*, XErrorListener> g_quiet_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_handler_mutex);
    if (const auto it = g_quiet_displays.find(display); it != g_quiet_displays.end()) {
      // The listener runs with the mutex held, so it must not register or forget a display.
      if (it->second) it->second({event->serial, event->error_code, event->request_code});
      return 0;
    }
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

void quiet_errors_on(Display* display, XErrorListener listener) {
  std::lock_guard lock(g_handler_mutex);
  if (!g_handler_installed) {
    // Done once: a second call would return on_x_error itself as the previous handler, and it
    // would then call itself.
    g_previous_handler = XSetErrorHandler(on_x_error);
    g_handler_installed = true;
  }
  g_quiet_displays.insert_or_assign(display, std::move(listener));
}

void forget_display(Display* display) {
  std::lock_guard lock(g_handler_mutex);
  g_quiet_displays.erase(display);
}

}  // namespace korin::inject
