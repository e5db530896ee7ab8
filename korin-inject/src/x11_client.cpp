// Alone in this file: the connection's resource mask is only in Xlib's internal header.
#include "x11_client.hpp"

#include <X11/Xlibint.h>

namespace korin::inject {

XID client_of(Display* display, XID resource) { return resource & ~display->resource_mask; }

}  // namespace korin::inject
