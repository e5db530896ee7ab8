// Xlib's error handler is process-wide, and its default ends the process: the one handler of
// the process is here. Errors on the connections registered with it are expected now and then
// (a requestor window that vanished mid-transfer, a keyboard unplugged between being listed
// and being opened, a key another client grabs already) and are ignored, each told to the
// connection's own listener first where it has one; all others go to whoever handled them
// before.
#pragma once

#include <functional>

using Display = struct _XDisplay;

namespace korin::inject {

// What an error on a registered connection was: the request it answers and why.
struct XErrorNote {
  unsigned long serial = 0;
  unsigned char error_code = 0;
  unsigned char request_code = 0;
};
using XErrorListener = std::function<void(const XErrorNote&)>;

// `listener` runs on the thread whose Xlib call met the error, with the registry held: it must
// not register or forget a connection.
void quiet_errors_on(Display* display, XErrorListener listener = {});
void forget_display(Display* display);

}  // namespace korin::inject
