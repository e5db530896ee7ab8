// Xlib's error handler is process-wide, and its default ends the process. Errors on the
// injector's own connections are expected now and then (a requestor window that vanished
// mid-transfer, a keyboard unplugged between being listed and being opened) and ignored; all
// others go to whoever handled them before.
#pragma once

using Display = struct _XDisplay;

namespace korin::inject {

void quiet_errors_on(Display* display);
void forget_display(Display* display);

}  // namespace korin::inject
