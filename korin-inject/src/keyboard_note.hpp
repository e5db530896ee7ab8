// What the injectors on one display note on its root window about the keyboard they change:
// the spare keycodes each has bound, the keys whose auto-repeat each has turned off (the hotkey
// listener notes the hotkeys it keeps from repeating here too), and a key of the layout lent to
// a shortcut's letter for as long as the shortcut takes. Every
// entry names its owner by a window the owner created, which the server destroys when that
// client goes, so a live owner is one whose window still exists (process ids fail across
// displays and namespaces, and are reused). With it, an injector keeps off the keycodes of a
// live one and takes over, or gives back, what a gone one left behind.
// Pure bookkeeping: the caller reads and writes the property with the server grabbed.
#pragma once

#include <array>
#include <bitset>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "spare_keycodes.hpp"

namespace korin::inject {

using OwnerId = unsigned long;  // an X window id; 0 is none

// A key of the layout that carries another keysym for a while: the first level of one of its
// groups holds `lent` where the layout has `original`.
struct LentKey {
  unsigned code = 0;
  unsigned group = 0;  // 0 to 3, one the key has
  KeysymValue original = 0;
  KeysymValue lent = 0;
  bool operator==(const LentKey&) const = default;
};

struct NoteEntry {
  OwnerId owner = 0;
  unsigned code = 0;
  bool bound = false;       // the keycode holds `keysyms` for the owner
  bool repeat_off = false;  // the owner turned the key's auto-repeat off; it was on before
  std::array<KeysymValue, SpareKeycodes::kLevels> keysyms{};
  std::optional<LentKey> lent{};  // the owner lent the key (never one it has bound)
  bool operator==(const NoteEntry&) const = default;
};

// The property's values (format 32: five per entry: owner, keycode, flags, two keysyms; a lent
// key has its group among the flags and the layout's keysym and the lent one for the two).
// Entries that cannot be one of ours are dropped; so is a second one of an owner and keycode.
std::vector<NoteEntry> parse_note(std::span<const long> values);
std::vector<long> format_note(std::span<const NoteEntry> entries);

class KeyboardNote {
 public:
  // What the property holds, as seen by `self`, with `alive` telling which owners still live.
  // `first`: self has not written the note yet, so entries naming it are a gone owner's.
  KeyboardNote(std::vector<NoteEntry> entries, OwnerId self, const std::function<bool(OwnerId)>& alive,
               bool first = false);

  // Bindings whose owner is gone: whoever comes next takes them over.
  const std::vector<SpareKeycodes::Binding>& orphaned_bindings() const { return orphaned_bindings_; }
  // Keys whose auto-repeat a gone owner turned off and no live one keeps off: turned on again.
  const std::vector<unsigned>& repeat_to_restore() const { return repeat_to_restore_; }
  // Keycodes a live other injector has bound: never the layout's, never ours to take.
  const std::bitset<256>& bound_by_others() const { return bound_by_others_; }
  // A live other injector keeps the key's auto-repeat off (the user had it on).
  bool repeat_off_by_others(unsigned code) const { return code < 256 && repeat_off_by_others_.test(code); }
  // Keys a gone owner lent: whoever comes next gives them back, where they still hold what it lent.
  const std::vector<LentKey>& orphaned_lent() const { return orphaned_lent_; }
  // Keys a live other injector has lent: not the layout's for as long.
  const std::bitset<256>& lent_by_others() const { return lent_by_others_; }

  // The entries to write: the live others' as they were, and ours as they are now.
  std::vector<NoteEntry> with_ours(std::span<const SpareKeycodes::Binding> bindings, const std::bitset<256>& repeat_off,
                                   std::span<const LentKey> lent = {}) const;
  // The same for a client that binds and lends nothing and so takes over nothing: what gone
  // owners bound or lent stays noted for the next injector.
  std::vector<NoteEntry> with_repeat_off(const std::bitset<256>& repeat_off) const;

 private:
  OwnerId self_;
  std::vector<NoteEntry> others_;  // of live owners other than us
  std::vector<SpareKeycodes::Binding> orphaned_bindings_;
  std::vector<NoteEntry> orphaned_entries_;  // what gone owners bound or lent, as noted, their auto-repeat left out
  std::vector<unsigned> repeat_to_restore_;
  std::vector<LentKey> orphaned_lent_;
  std::bitset<256> bound_by_others_;
  std::bitset<256> repeat_off_by_others_;
  std::bitset<256> lent_by_others_;
};

}  // namespace korin::inject
