/*
 * Turns the key codes of X events into key identities through a 256-entry table. Keymap::load
 * fetches the symbols of the server's whole key code range and names the first symbol of each
 * code; lookup then answers from the table without asking the server. The table does not follow
 * the server by itself: a connection prepared with watch_keymap_changes receives the change
 * events, keymap_change recognises them, and the caller must then run load again.
 */
#include "listener/keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <memory>

namespace korin::daemon {

namespace {

using N = ListenerKeyName;

// Relies on ListenerKeyName holding the letters, the digits and F1 to F12 each as an unbroken
// ascending run: XK_d - XK_a is 3, so KeyA + 3 has to be KeyD.
N offset(N first, unsigned long delta) { return static_cast<N>(static_cast<unsigned long>(first) + delta); }

}  // namespace

ListenerKey listener_key_from_keysym(unsigned long keysym, std::uint32_t keycode) {
  if (keysym >= XK_a && keysym <= XK_z) return ListenerKey::named(offset(N::KeyA, keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return ListenerKey::named(offset(N::KeyA, keysym - XK_A));
  if (keysym >= XK_0 && keysym <= XK_9) return ListenerKey::named(offset(N::Num0, keysym - XK_0));
  if (keysym >= XK_F1 && keysym <= XK_F12) return ListenerKey::named(offset(N::F1, keysym - XK_F1));
  switch (keysym) {
    case XK_Super_L:
    case XK_Meta_L:
      return ListenerKey::named(N::MetaLeft);
    case XK_Super_R:
    case XK_Meta_R:
      return ListenerKey::named(N::MetaRight);
    case XK_Control_L:
      return ListenerKey::named(N::ControlLeft);
    case XK_Control_R:
      return ListenerKey::named(N::ControlRight);
    case XK_Alt_L:
      return ListenerKey::named(N::Alt);
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
      return ListenerKey::named(N::AltGr);  // layouts with AltGr
    case XK_Shift_L:
      return ListenerKey::named(N::ShiftLeft);
    case XK_Shift_R:
      return ListenerKey::named(N::ShiftRight);
    case XK_Caps_Lock:
      return ListenerKey::named(N::CapsLock);
    case XK_Scroll_Lock:
      return ListenerKey::named(N::ScrollLock);
    case XK_Up:
      return ListenerKey::named(N::UpArrow);
    case XK_Down:
      return ListenerKey::named(N::DownArrow);
    case XK_Left:
      return ListenerKey::named(N::LeftArrow);
    case XK_Right:
      return ListenerKey::named(N::RightArrow);
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return ListenerKey::named(N::Tab);
    case XK_End:
      return ListenerKey::named(N::End);
    case XK_Home:
      return ListenerKey::named(N::Home);
    case XK_space:
      return ListenerKey::named(N::Space);
    case XK_Return:
      return ListenerKey::named(N::Return);
    case XK_Escape:
      return ListenerKey::named(N::Escape);
    case XK_Page_Up:
      return ListenerKey::named(N::PageUp);
    case XK_Page_Down:
      return ListenerKey::named(N::PageDown);
    case XK_BackSpace:
      return ListenerKey::named(N::Backspace);
    default:
      return ListenerKey::unknown(keycode);
  }
}

int watch_keymap_changes(Display* display) {
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) return -1;
  // The first mask names the event bits to change, the second their new values; the same mask in
  // both switches these two on and leaves other selections alone.
  XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                  XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
  return event_base;
}

bool keymap_change(XEvent& event, int xkb_event_base) {
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    return true;
  }
  // XKB sends all its events under one type number, its event base, so this holds for any XKB
  // event the connection has selected, not just for mapping changes.
  return xkb_event_base >= 0 && event.type == xkb_event_base;
}

Keymap::Keymap() {
  for (std::uint32_t code = 0; code < keys_.size(); ++code) keys_[code] = ListenerKey::unknown(code);
}

bool Keymap::load(Display* display) {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  std::unique_ptr<KeySym, int (*)(void*)> syms(
      XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code), XFree);
  // Leaving before the loop keeps the previous table whole when the server gives no mapping.
  if (!syms || per_code < 1) return false;
  for (std::uint32_t code = 0; code < keys_.size(); ++code) {
    KeySym sym = NoSymbol;
    if (static_cast<int>(code) >= min_code && static_cast<int>(code) <= max_code) {
      // The reply is one flat array with per_code symbols for each code, starting at min_code.
      // With min_code 8 and per_code 7, code 38 begins at index 210.
      sym = syms.get()[(static_cast<int>(code) - min_code) * per_code];
    }
    keys_[code] = listener_key_from_keysym(sym, code);
  }
  return true;
}

ListenerKey Keymap::lookup(std::uint32_t keycode) const {
  return keycode < keys_.size() ? keys_[keycode] : ListenerKey::unknown(keycode);
}

}  // namespace korin::daemon
