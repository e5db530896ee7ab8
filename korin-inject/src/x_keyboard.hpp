// What the key synthesizer reads and changes of the X server's keyboard besides its mapping:
// which keys are down (the server's and the keyboards' view), the modifier keys, per-key
// auto-repeat, the keys by their XKB names and the first level of a key lent for a while, and
// the note the injectors of a display share on its root window.
#pragma once

#include <bitset>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "keyboard_note.hpp"

using Display = struct _XDisplay;
struct _XkbDesc;

namespace korin::inject {

using KeySet = std::bitset<256>;

// An XKB keyboard description as XkbGetMap gives it.
struct XkbDescFree {
  void operator()(_XkbDesc* desc) const;
};
using XkbDescOwner = std::unique_ptr<_XkbDesc, XkbDescFree>;

// The keycode of the key the keyboard names `name` (an XKB key name such as "AB04", or an alias
// of one); none when no key has it.
std::optional<unsigned> key_named(Display* display, std::string_view name);

// How the key at `code` would be lent `keysym` in the active group `group`: on the first level
// of the group it has for that one, where a press with Control alone reads it. None when the
// key has no such level (no keysyms, or a type that gives Control a level of its own).
std::optional<LentKey> plan_lend(Display* display, unsigned code, unsigned group, KeysymValue keysym);
// What the first level of one of the key's own groups holds now; none when the key has no
// such group any more.
std::optional<KeysymValue> first_level(Display* display, unsigned code, unsigned group);
// Puts `keysym` there, and nothing else of the key changes.
void set_first_level(Display* display, unsigned code, unsigned group, KeysymValue keysym);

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
