// Passive key grabs that keep the bound hotkeys from the focused window. RECORD still reports
// every key event; a grab only takes the hotkey's press away from the window that has the focus.
//
// Each grab freezes the keyboard when it activates and is ended at once, so the keys queued
// meanwhile, and all after, go to the focused window as usual: the window sees the hotkey's
// release and a FocusOut/FocusIn pair, never its press. Grabs cover exactly the modifier
// states in which the binding fires, one grab per state, so a state another client holds
// costs only that state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "listener/hotkey_bindings.hpp"
#include "listener/keymap.hpp"

namespace korin::daemon {

// What the eight X modifier bits mean on the current keyboard.
struct ModifierBits {
  unsigned present = 0;          // the bits some key sets
  std::array<unsigned, 4> of{};  // per Modifier (Cmd, Ctrl, Alt, Shift): the bits its keys set
};

// Read from the server's modifier mapping, each bit's keys named through `keymap`.
ModifierBits read_modifier_bits(Display* display, const Keymap& keymap);

// The modifier states a binding fires in: for a single key every combination of the present
// bits (whatever else is down), for a chord those holding a bit of each of its modifiers.
std::vector<unsigned> grab_masks(std::span<const Modifier> modifiers, const ModifierBits& bits);

// "Shift+Mod2" and the like; "no modifiers" for 0.
std::string modifier_mask_text(unsigned mask);

// Whether the binding may be grabbed at all: a modifier or lock key grabbed would be taken from
// the user's own shortcuts, so those stay observed only.
bool grabbable(const HotkeyBinding& binding);

class HotkeyGrabs {
 public:
  // Grabs on a connection of its own to `display_name`, before it returns, and keeps the grabs
  // on the bindings' key codes from then on. Null when there is nothing to grab or no display.
  static std::unique_ptr<HotkeyGrabs> start(const std::string& display_name, std::vector<HotkeyBinding> bindings);

  HotkeyGrabs(const HotkeyGrabs&) = delete;
  HotkeyGrabs& operator=(const HotkeyGrabs&) = delete;
  // Ungrabs and closes its connection.
  ~HotkeyGrabs();

  // From any thread: no grab on these key codes until restore(); each returns once the server
  // has the change.
  void lift(std::span<const std::uint8_t> codes);
  void restore();

 private:
  struct Impl;
  explicit HotkeyGrabs(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korin::daemon
