/*
 * Turns key presses and releases into Press and Release commands for the bindings they match. An
 * event first updates the held modifiers, then is tried against each binding in turn, so one key
 * can serve several. A single key reports its edges directly; a chord opens a session on its main
 * key and closes it once. The state carries no lock, so callers must feed events one at a time.
 */
#include "listener/hotkey_bindings.hpp"

#include <algorithm>
#include <utility>

namespace korin::daemon {

namespace {

using N = ListenerKeyName;

// Only for keys that pass is_tracked_modifier: a later name would index past the eight entries.
size_t modifier_index(const ListenerKey& key) { return static_cast<size_t>(key.name); }

bool held(const ModifierState& s, N name) { return s[static_cast<size_t>(name)]; }

bool modifier_held(const ModifierState& s, Modifier m) {
  switch (m) {
    case Modifier::Cmd:
      return held(s, N::MetaLeft) || held(s, N::MetaRight);
    case Modifier::Ctrl:
      return held(s, N::ControlLeft) || held(s, N::ControlRight);
    case Modifier::Alt:
      return held(s, N::Alt) || held(s, N::AltGr);
    case Modifier::Shift:
      return held(s, N::ShiftLeft) || held(s, N::ShiftRight);
  }
  return false;
}

// Whether the server's own modifier state at the event, where known, holds every listed one.
bool server_agrees(const KeyEvent& event, std::span<const Modifier> modifiers) {
  if (!event.server_modifiers) return true;
  return std::ranges::all_of(modifiers, [&](Modifier m) { return (*event.server_modifiers)[static_cast<size_t>(m)]; });
}

}  // namespace

// Members are built in declaration order, so `bindings` is already filled when `active` and `held`
// take their size from it.
ListenerState::ListenerState(HotkeyCommandSink sink_in, std::vector<HotkeyBinding> bindings_in)
    : sink(std::move(sink_in)),
      bindings(std::move(bindings_in)),
      active(bindings.size(), false),
      held(bindings.size(), false) {}

ListenerKey listener_key_for(LegacyKey key) {
  switch (key) {
    case LegacyKey::RightShift:
      return ListenerKey::named(N::ShiftRight);
    case LegacyKey::RightControl:
      return ListenerKey::named(N::ControlRight);
    case LegacyKey::RightAlt:
      return ListenerKey::named(N::AltGr);
    case LegacyKey::RightMeta:
      return ListenerKey::named(N::MetaRight);
    case LegacyKey::CapsLock:
      return ListenerKey::named(N::CapsLock);
    case LegacyKey::ScrollLock:
      return ListenerKey::named(N::ScrollLock);
    default:  // F1 … F12, in the same order in both enumerations
      // Needs LegacyKey's F1 to be 0: the value 11 then lands eleven names past F1, on F12.
      return ListenerKey::named(static_cast<N>(static_cast<int>(N::F1) + static_cast<int>(key)));
  }
}

bool is_tracked_modifier(const ListenerKey& key) { return key.name <= N::ShiftRight; }

bool modifiers_satisfied(const ModifierState& state, std::span<const Modifier> modifiers) {
  for (Modifier m : modifiers) {
    if (!modifier_held(state, m)) return false;
  }
  return true;
}

void on_key_event(ListenerState& state, const KeyEvent& event) {
  if (event.type == KeyEventType::Other) return;
  const bool press = event.type == KeyEventType::Press;
  const bool modifier = is_tracked_modifier(event.key);
  // Updated before the bindings are tried, so a chord sees the release that breaks it.
  if (modifier) state.modifiers[modifier_index(event.key)] = press;

  for (size_t i = 0; i < state.bindings.size(); ++i) {
    const HotkeyBinding& b = state.bindings[i];
    if (const LegacyKey* single = b.spec.as_single()) {
      if (listener_key_for(*single) != event.key) continue;
      // Read before `held` is overwritten: a press while the key already counts as down is a
      // repeat.
      const bool repeat = press && state.held[i];
      state.held[i] = press;
      if (repeat && !state.repeats_press) continue;
      state.sink(press ? WorkerCommandKind::Press : WorkerCommandKind::Release, b.which);
      continue;
    }
    const Chord& chord = *b.spec.as_chord();
    if (modifier) {
      // A chord starts only on its main key; a modifier can only end it.
      if (!press && state.active[i] && !modifiers_satisfied(state.modifiers, chord.modifiers)) {
        state.active[i] = false;
        state.sink(WorkerCommandKind::Release, b.which);
      }
      continue;
    }
    if (event.key != chord.main_key) continue;
    if (press) {
      // An active chord ignores its main key's auto-repeat; the server's view catches a modifier
      // whose release was never recorded.
      if (!state.active[i] && modifiers_satisfied(state.modifiers, chord.modifiers) &&
          server_agrees(event, chord.modifiers)) {
        state.active[i] = true;
        state.sink(WorkerCommandKind::Press, b.which);
      }
    } else if (state.active[i]) {
      // Cleared here and on a modifier's release alike, so whichever comes first sends the
      // session's only Release.
      state.active[i] = false;
      state.sink(WorkerCommandKind::Release, b.which);
    }
  }
}

}  // namespace korin::daemon
