// Keysyms the layout has no key for, bound to keycodes the layout leaves empty. An application
// translates a key event with the mapping it fetches when it gets round to the event, which
// for a busy one is long after the event was sent: so a binding is never changed while an
// application may still be translating an event sent on it. Each keycode carries two keysyms
// (without and with Shift); a binding changes only `reuse_guard` after its last use, and every
// binding goes back once `release_after` has passed since the last use of any.
// Pure bookkeeping: the caller reads and writes the server's mapping.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace korin::inject {

using KeysymValue = unsigned long;  // an X KeySym; 0 is NoSymbol

// The server's core keyboard mapping: `per_code` keysyms for each keycode from `min_code` on.
struct CoreMap {
  unsigned min_code = 0;
  int per_code = 0;
  std::vector<KeysymValue> keysyms;

  unsigned max_code() const;
  std::span<const KeysymValue> of(unsigned code) const;  // empty outside the range
  bool is_empty(unsigned code) const;
};

class SpareKeycodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLevels = 2;

  struct Slot {
    unsigned code = 0;
    int level = 0;  // 1: with Shift
    bool operator==(const Slot&) const = default;
  };
  // What a keycode holds from now on, level by level (as written to the server).
  struct Binding {
    unsigned code = 0;
    std::array<KeysymValue, kLevels> keysyms{};
    bool operator==(const Binding&) const = default;
  };
  // How to get a keysym bound: its slot (after `change`, when one is needed), or a time to
  // ask again at, when every slot is still guarded; neither when there is no spare keycode.
  struct Acquired {
    std::optional<Slot> slot;
    std::optional<Binding> change;
    std::optional<Clock::time_point> retry_at;
  };

  SpareKeycodes(Clock::duration reuse_guard, Clock::duration release_after);

  // Takes in the server's mapping: a keycode of ours that no longer holds what we bound was
  // changed by someone else and is forgotten, never written again.
  void sync(const CoreMap& map);
  bool holds(unsigned code) const;
  std::optional<Slot> find(KeysymValue keysym) const;

  // Binds as many of `wanted` (distinct, in the order they are needed) as there are free or
  // reusable slots; a keysym already bound keeps its slot. Gives the keycodes to write.
  std::vector<Binding> bind_ahead(std::span<const KeysymValue> wanted, Clock::time_point now);
  // One keysym that is not bound, while typing. `needed_later` tells which bound keysyms the
  // rest of the text still needs, to keep them when others can go.
  Acquired acquire(KeysymValue keysym, Clock::time_point now,
                   const std::function<bool(KeysymValue)>& needed_later = {});
  // An event was sent on the slot.
  void used(Slot slot, Clock::time_point now);

  // A binding an earlier injector left behind (it ended before it could give it back): ours
  // from now on, if the next sync finds the keycode still holding it.
  void adopt(const Binding& binding, Clock::time_point now);
  // Every keycode of ours with what it holds.
  std::vector<Binding> bindings() const;

  // When the bindings may go back; none when there are none.
  std::optional<Clock::time_point> release_due() const;
  // Every keycode of ours, emptied.
  std::vector<Binding> release_all();

 private:
  struct Held {
    std::array<KeysymValue, kLevels> keysyms{};  // 0 at level 1: unused, written as level 0's
    std::array<std::optional<Clock::time_point>, kLevels> last_use;
  };

  std::optional<Slot> free_slot();
  std::optional<Slot> reusable_slot(Clock::time_point now, const std::function<bool(KeysymValue)>& keep) const;
  Binding bind(Slot slot, KeysymValue keysym, Clock::time_point now);
  static std::array<KeysymValue, kLevels> written(const Held& held);

  Clock::duration reuse_guard_;
  Clock::duration release_after_;
  std::map<unsigned, Held> held_;
  std::vector<unsigned> free_;  // empty keycodes that are not ours, lowest first
  std::optional<Clock::time_point> last_activity_;
};

}  // namespace korin::inject
