// What the key synthesizer reads and changes of the X server's keyboard besides its mapping:
// which keys are down (the server's and the keyboards' view), the modifier keys, per-key
// auto-repeat, and the note the injectors of a display share on its root window.
#pragma once

#include <bitset>
#include <functional>
#include <vector>

#include "keyboard_note.hpp"

using Display = struct _XDisplay;

namespace korin::inject {

using KeySet = std::bitset<256>;

// The keys the server shows down, whichever device holds them.
KeySet keys_down(Display* display);

// The keys that make Shift, Control or Mod1 to Mod5; lock keys (Caps Lock, Num Lock, ...)
// aside, since letting one go and pressing it again would change a lock.
KeySet modifier_keys(Display* display);

// The keys the user's keyboards hold, each device by its own key state: XTest's devices (ours,
// and those of any client that types through XTest) aside. None when the server gives no
// device states.
KeySet keys_down_on_keyboards(Display* display);

// Per-key auto-repeat as XGetKeyboardControl gives it, and one key's setting changed.
KeySet auto_repeating(Display* display);
void set_auto_repeat(Display* display, unsigned code, bool on);

// The note on the root window; entries of another format or a damaged value read as none.
std::vector<NoteEntry> read_note(Display* display);
void write_note(Display* display, const std::vector<NoteEntry>& entries);
// Whether an owner lives: whether its window, a child of the root, is still there.
std::function<bool(OwnerId)> live_owners(Display* display);
// A window of ours that names us in the note: unmapped, input only, gone with our connection.
OwnerId create_owner_window(Display* display);

}  // namespace korin::inject
