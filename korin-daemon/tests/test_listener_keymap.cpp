/*
 * Checks how X keysyms turn into the listener's key identities, from both sides: keysyms that must
 * resolve to a name, and close neighbours that must stay unknown. The constants are passed
 * straight in, so no display is opened.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "listener/keymap.hpp"

using namespace korin;
using korin::daemon::listener_key_from_keysym;

// Several keysyms may share one identity: Alt_R and ISO_Level3_Shift are both AltGr, ISO_Left_Tab
// is still Tab, and a letter resolves the same in either case.
TEST(ListenerKeymap, KeysymsResolveToIdentities) {
  const struct {
    unsigned long keysym;
    const char* name;
  } cases[] = {
      {XK_a, "KeyA"},
      {XK_z, "KeyZ"},
      {XK_Q, "KeyQ"},
      {XK_0, "Num0"},
      {XK_9, "Num9"},
      {XK_F1, "F1"},
      {XK_F12, "F12"},
      {XK_Super_L, "MetaLeft"},
      {XK_Meta_R, "MetaRight"},
      {XK_Control_L, "ControlLeft"},
      {XK_Control_R, "ControlRight"},
      {XK_Alt_L, "Alt"},
      {XK_Alt_R, "AltGr"},
      {XK_ISO_Level3_Shift, "AltGr"},
      {XK_Shift_L, "ShiftLeft"},
      {XK_Shift_R, "ShiftRight"},
      {XK_Caps_Lock, "CapsLock"},
      {XK_Scroll_Lock, "ScrollLock"},
      {XK_Up, "UpArrow"},
      {XK_Down, "DownArrow"},
      {XK_Left, "LeftArrow"},
      {XK_Right, "RightArrow"},
      {XK_Tab, "Tab"},
      {XK_ISO_Left_Tab, "Tab"},
      {XK_End, "End"},
      {XK_Home, "Home"},
      {XK_space, "Space"},
      {XK_Return, "Return"},
      {XK_Escape, "Escape"},
      {XK_Page_Up, "PageUp"},
      {XK_Page_Down, "PageDown"},
      {XK_BackSpace, "Backspace"},
  };
  // The 10 is only a key code for the fallback and must not affect a keysym that resolves.
  for (const auto& c : cases) EXPECT_EQ(debug_name(listener_key_from_keysym(c.keysym, 10)), c.name) << c.keysym;
}

TEST(ListenerKeymap, OtherKeysAreUnknownWithTheirCode) {
  // F13 sits right after F12 and the keypad digits beside the main ones: neither may leak in.
  for (unsigned long sym : {0ul /* NoSymbol */, (unsigned long)XK_F13, (unsigned long)XK_KP_1, (unsigned long)XK_Delete,
                            (unsigned long)XK_comma, (unsigned long)XK_eacute}) {
    // Here the second argument counts: the code 77 has to come back inside the unknown key.
    EXPECT_EQ(listener_key_from_keysym(sym, 77), ListenerKey::unknown(77)) << sym;
  }
}
