// X key codes to listener key identities, resolved through the key symbols of the
// server's current keyboard mapping (the unshifted symbol of each key code).
#pragma once

#include <array>
#include <cstdint>

#include "korin/core/keys.hpp"

using Display = struct _XDisplay;
union _XEvent;

namespace korin::daemon {

// The identity of a key whose unshifted key symbol is `keysym`; keys outside the named
// set are Unknown with their key code.
ListenerKey listener_key_from_keysym(unsigned long keysym, std::uint32_t keycode);

// Asks for the events that tell of a changed keyboard mapping: an XKB-aware connection gets no
// core MappingNotify, only XKB's own. Gives XKB's event base, -1 without XKB.
int watch_keymap_changes(Display* display);
// Whether `event` tells of a changed mapping; Xlib's own copy of a core one is refreshed.
bool keymap_change(_XEvent& event, int xkb_event_base);

// A snapshot of the keyboard mapping as a table over all 256 key codes.
class Keymap {
 public:
  Keymap();
  // Re-reads the mapping of `display`; false when the server gives none.
  bool load(Display* display);
  ListenerKey lookup(std::uint32_t keycode) const;

 private:
  std::array<ListenerKey, 256> keys_;
};

}  // namespace korin::daemon
