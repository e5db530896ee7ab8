// Matching of recorded key events against the bound hotkeys: modifier tracking, single
// keys and chords. Pure logic; the X side lives in x_record_listener.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/keys.hpp"
#include "state/worker_command.hpp"

namespace korin::daemon {

enum class KeyEventType : std::uint8_t { Press, Release, Other };

struct KeyEvent {
  KeyEventType type = KeyEventType::Other;
  ListenerKey key;        // meaningful for key presses and releases only
  std::uint8_t code = 0;  // the X key code, likewise
  // Which of Cmd, Ctrl, Alt and Shift the server counted as held when the key went down or up,
  // where the recorder knows. The server drops a release of a key it already counts as up, so
  // a modifier the injector let go of for its own keys and the user then released never shows
  // its release: this is what tells.
  std::optional<std::array<bool, 4>> server_modifiers;
};

struct HotkeyBinding {
  HotkeyKind which = HotkeyKind::Quick;
  HotkeySpec spec;
};

// Held state of the eight tracked modifier keys, indexed by their ListenerKeyName, which
// lists them first: MetaLeft, MetaRight, ControlLeft, ControlRight, Alt, AltGr, ShiftLeft,
// ShiftRight.
using ModifierState = std::array<bool, 8>;

// Where a matched event goes: in the daemon, send_worker_command on the worker's channel.
using HotkeyCommandSink = std::function<void(WorkerCommandKind, HotkeyKind)>;

struct ListenerState {
  ListenerState(HotkeyCommandSink sink, std::vector<HotkeyBinding> bindings);

  HotkeyCommandSink sink;
  std::vector<HotkeyBinding> bindings;  // quick first, then enhanced when bound
  std::vector<bool> active;             // chord sessions, one per binding
  std::vector<bool> held;               // single keys down since their last press, one per binding
  ModifierState modifiers{};
  // False in tap-to-toggle: the auto-repeated presses of a held single key are no new taps.
  bool repeats_press = true;
};

// The listener key a single binding matches.
ListenerKey listener_key_for(LegacyKey key);

bool is_tracked_modifier(const ListenerKey& key);

// True when every listed modifier has at least one of its keys held; extra held
// modifiers do not matter.
bool modifiers_satisfied(const ModifierState& state, std::span<const Modifier> modifiers);

void on_key_event(ListenerState& state, const KeyEvent& event);

}  // namespace korin::daemon
