// Passive key grabs that keep the bound hotkeys from the focused window. RECORD still reports
// every key event; a grab only takes the hotkey's press away from the window that has the focus.
//
// A grab that activates is ended at once, and the keys after it go to the focused window as
// usual: the window sees a FocusOut/FocusIn pair, as a rule the hotkey's release, never its
// press. A grab never freezes the keyboard: a daemon that cannot answer (stopped, in a
// debugger) would leave every application without keys. The keys that reach the server while
// a grab is active go to us and are lost, and a hotkey's repeats activate its grab again: so
// the hotkeys are kept from repeating while keys of ours go out, and all along where we type
// while one is held. Grabs cover exactly the modifier states in which the binding fires, one
// grab per state, so a state another client holds costs only that state.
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
  // `typed_while_held`: keys of ours go out while a hotkey is held (streamed phrases), so the
  // single keys are kept from repeating all along: the server decides at a press whether the
  // key repeats. A chord's main key is the user's own key without the chord's modifiers.
  static std::unique_ptr<HotkeyGrabs> start(const std::string& display_name, std::vector<HotkeyBinding> bindings,
                                            bool typed_while_held = false);

  HotkeyGrabs(const HotkeyGrabs&) = delete;
  HotkeyGrabs& operator=(const HotkeyGrabs&) = delete;
  // Ungrabs, lets the hotkeys repeat again and closes its connection. A process end that runs
  // no destructor lets them repeat again before it, and after a kill the next start does.
  ~HotkeyGrabs();

  // From any thread, around keys of ours: no grab on these key codes, and no hotkey repeating,
  // until restore(); each returns once the server has the change.
  void lift(std::span<const std::uint8_t> codes);
  void restore();

 private:
  struct Impl;
  explicit HotkeyGrabs(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the hook that runs before the process ends
};

}  // namespace korin::daemon
