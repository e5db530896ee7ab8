#include "korin/inject/repeat_keeper.hpp"

#include "keyboard_note.hpp"
#include "x_keyboard.hpp"

// X headers last: they define macros (Status, None, Bool) that clash with our names.
#include <X11/Xlib.h>

namespace korin::inject {

RepeatKeeper::RepeatKeeper(Display* display) : display_(display), owner_(create_owner_window(display)) {}

void RepeatKeeper::keep_off(const std::bitset<256>& keys) {
  Display* d = display_;
  XGrabServer(d);
  const auto read = read_note(d);
  const KeyboardNote note(read, owner_, live_owners(d), !noted_);
  noted_ = true;
  KeySet turn_on;
  for (const unsigned code : note.repeat_to_restore()) turn_on.set(code);
  const KeySet repeating = auto_repeating(d);
  KeySet turn_off;
  KeySet kept;
  for (unsigned code = 0; code < 256; ++code) {
    if (!keys.test(code)) {
      if (kept_.test(code) && !note.repeat_off_by_others(code)) turn_on.set(code);
    } else if (kept_.test(code) || note.repeat_off_by_others(code)) {
      kept.set(code);
    } else if (turn_on.test(code)) {
      // A gone client's, still off: ours to keep off now.
      turn_on.reset(code);
      kept.set(code);
    } else if (repeating.test(code)) {
      turn_off.set(code);
      kept.set(code);
    }
  }
  // In the order that leaves the note true whenever we stop: on before the note forgets a key,
  // off only once it says so.
  for (unsigned code = 0; code < 256; ++code) {
    if (turn_on.test(code)) set_auto_repeat(d, code, true);
  }
  if (auto entries = note.with_repeat_off(kept); entries != read) write_note(d, entries);
  for (unsigned code = 0; code < 256; ++code) {
    if (turn_off.test(code)) set_auto_repeat(d, code, false);
  }
  XUngrabServer(d);
  XSync(d, False);
  kept_ = kept;
}

}  // namespace korin::inject
