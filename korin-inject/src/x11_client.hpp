// Which X client a window belongs to.
#pragma once

#include <X11/Xlib.h>

namespace korin::inject {

// The part of a resource id that names the client that created it: the server hands each
// client a base of its own and the mask of the bits it may vary (the same for every client).
XID client_of(Display* display, XID resource);

}  // namespace korin::inject
