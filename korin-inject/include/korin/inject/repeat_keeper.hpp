// Keys kept from auto-repeating by a client of the display that types none of them: the hotkey
// listener, whose grab a repeat of the hotkey activates again, taking whatever reaches the
// server before the listener ends it away from the focused window. Noted in the keyboard note
// the injectors of the display share, under an owner window of the keeper's own: an injector
// that types one of these keys leaves it off while we keep it so, and if we end without turning
// them on again, whoever comes next on the display does.
#pragma once

#include <bitset>

using Display = struct _XDisplay;

namespace korin::inject {

class RepeatKeeper {
 public:
  // Names itself by a window it creates on `display`, which the caller keeps open and uses from
  // one thread at a time.
  explicit RepeatKeeper(Display* display);
  RepeatKeeper(const RepeatKeeper&) = delete;
  RepeatKeeper& operator=(const RepeatKeeper&) = delete;

  // From now on exactly `keys` are kept off, each as far as the user had it repeating (a key the
  // user keeps off is left alone); those kept off before and not now repeat again, unless
  // another client keeps them off. What a gone client left off repeats again too. With the
  // server grabbed, as every change of the note is.
  void keep_off(const std::bitset<256>& keys);

  const std::bitset<256>& kept_off() const { return kept_; }

 private:
  Display* display_;
  unsigned long owner_;
  bool noted_ = false;  // the note has been written by us at least once
  std::bitset<256> kept_;
};

}  // namespace korin::inject
