#include "x_errors.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korin::inject {
namespace {

std::mutex g_handler_mutex;
std::vector<Display*> g_quiet_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_handler_mutex);
    if (std::ranges::find(g_quiet_displays, display) != g_quiet_displays.end()) return 0;
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

void quiet_errors_on(Display* display) {
  std::lock_guard lock(g_handler_mutex);
  if (!g_handler_installed) {
    g_previous_handler = XSetErrorHandler(on_x_error);
    g_handler_installed = true;
  }
  g_quiet_displays.push_back(display);
}

void forget_display(Display* display) {
  std::lock_guard lock(g_handler_mutex);
  std::erase(g_quiet_displays, display);
}

}  // namespace korin::inject
