#include "facilities.hpp"
#include "x11_clipboard.hpp"
#include "xdo_keys.hpp"

// After korin's own headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>

namespace korin::inject {

Result<Facilities> open_x11_facilities(std::shared_ptr<KeyLedger> ledger) {
  // The clipboard is served from a thread of its own; Xlib must know before any connection.
  XInitThreads();
  auto keys = open_xdo_keys(std::move(ledger));
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto clipboard = open_x11_clipboard();
  if (!clipboard) return fail("clipboard init: " + clipboard.error().text());
  return Facilities{std::move(*keys), std::move(*clipboard)};
}

}  // namespace korin::inject
