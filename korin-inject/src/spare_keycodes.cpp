/*
 * Decides which keysym sits on which otherwise empty keycode, two levels to a keycode. It only
 * keeps the books: methods that change a binding return what the caller must write to the server.
 * sync() compares the books with the real map and finds the empty keycodes, so it comes before
 * binding. bind_ahead() prepares a text and acquire() serves one keysym; used() must follow each
 * sending, because the guard against early reuse and the release time count from it.
 */
#include "spare_keycodes.hpp"

#include <algorithm>
#include <set>

namespace korin::inject {

unsigned CoreMap::max_code() const {
  // A map without keysyms gives min_code, so of() and is_empty() need their own check for it.
  if (per_code <= 0 || keysyms.empty()) return min_code;
  // With min_code 8, seven keysyms per code and 1736 in all, the last is 8 + 248 - 1 = 255.
  return min_code + static_cast<unsigned>(keysyms.size() / static_cast<std::size_t>(per_code)) - 1;
}

std::span<const KeysymValue> CoreMap::of(unsigned code) const {
  if (per_code <= 0 || code < min_code || code > max_code() || keysyms.empty()) return {};
  return std::span(keysyms).subspan(static_cast<std::size_t>(code - min_code) * static_cast<std::size_t>(per_code),
                                    static_cast<std::size_t>(per_code));
}

bool CoreMap::is_empty(unsigned code) const {
  const auto syms = of(code);
  // A keycode outside the map gives an empty span and does not count as empty, so it is never
  // offered as free.
  return !syms.empty() && std::ranges::all_of(syms, [](KeysymValue k) { return k == 0; });
}

SpareKeycodes::SpareKeycodes(Clock::duration reuse_guard, Clock::duration release_after)
    : reuse_guard_(reuse_guard), release_after_(release_after) {}

std::array<KeysymValue, SpareKeycodes::kLevels> SpareKeycodes::written(const Held& held) {
  // A lone keysym goes on both levels: the server would read a single keysym with a case
  // pair as its lower case without Shift.
  return {held.keysyms[0], held.keysyms[1] != 0 ? held.keysyms[1] : held.keysyms[0]};
}

void SpareKeycodes::sync(const CoreMap& map) {
  // Drops what the map no longer shows as ours, before the free list is rebuilt, so a keycode that
  // was cleared meanwhile can be free again.
  std::erase_if(held_, [&](const auto& entry) {
    const auto syms = map.of(entry.first);
    if (syms.empty()) return true;
    // The server shows a one-group key's levels again in the columns of the second group.
    const auto levels = written(entry.second);
    // For levels a and B, the columns a B a B and a B 0 0 both match; a B c 0 does not, and the
    // keycode is given up.
    for (std::size_t i = 0; i < syms.size(); ++i) {
      const KeysymValue ours = levels[i % levels.size()];
      if (syms[i] != ours && (i < levels.size() || syms[i] != 0)) return true;
    }
    return false;
  });
  free_.clear();
  for (unsigned code = map.min_code; code <= map.max_code(); ++code) {
    if (map.is_empty(code) && !held_.contains(code)) free_.push_back(code);
  }
}

bool SpareKeycodes::holds(unsigned code) const { return held_.contains(code); }

// Do not ask for keysym 0: an unused level holds 0 and would match.
std::optional<SpareKeycodes::Slot> SpareKeycodes::find(KeysymValue keysym) const {
  for (const auto& [code, held] : held_) {
    for (int level = 0; level < kLevels; ++level) {
      if (held.keysyms[static_cast<std::size_t>(level)] == keysym) return Slot{code, level};
    }
  }
  return std::nullopt;
}

// An empty keycode first (one keysym needs no Shift), then the unused Shift level of one of ours.
std::optional<SpareKeycodes::Slot> SpareKeycodes::free_slot() {
  if (!free_.empty()) {
    // free_ stays in ascending order, so this is the lowest one. It leaves the list here, so the
    // caller must bind it.
    const unsigned code = free_.front();
    free_.erase(free_.begin());
    return Slot{code, 0};
  }
  for (const auto& [code, held] : held_) {
    // No guard is needed: level 0 keeps its keysym, and only the copy that written() put on the
    // Shift level gives way.
    if (held.keysyms[1] == 0) return Slot{code, 1};
  }
  return std::nullopt;
}

// The least recently used slot whose guard has passed, preferring one whose keysym `keep`
// does not ask to keep.
std::optional<SpareKeycodes::Slot> SpareKeycodes::reusable_slot(Clock::time_point now,
                                                                const std::function<bool(KeysymValue)>& keep) const {
  std::optional<Slot> best;
  std::pair<bool, Clock::time_point> best_rank{};
  for (const auto& [code, held] : held_) {
    for (int level = 0; level < kLevels; ++level) {
      const auto i = static_cast<std::size_t>(level);
      if (held.keysyms[i] == 0) continue;
      const auto last = held.last_use[i].value_or(Clock::time_point::min());
      // A slot never used has no guard. The test comes first because subtracting the minimum time
      // point from `now` would overflow.
      if (held.last_use[i] && now - last < reuse_guard_) continue;
      // False sorts before true, then older before newer: a slot not needed again, used 2 s ago,
      // is taken before a needed one used 10 s ago, if both guards have passed.
      const std::pair<bool, Clock::time_point> rank{keep && keep(held.keysyms[i]), last};
      if (!best || rank < best_rank) {
        best = Slot{code, level};
        best_rank = rank;
      }
    }
  }
  return best;
}

SpareKeycodes::Binding SpareKeycodes::bind(Slot slot, KeysymValue keysym, Clock::time_point now) {
  Held& held = held_[slot.code];
  const auto i = static_cast<std::size_t>(slot.level);
  held.keysyms[i] = keysym;
  // The new keysym has not been sent yet, so the slot is unguarded until used() is called.
  held.last_use[i].reset();
  last_activity_ = now;
  return Binding{slot.code, written(held)};
}

std::vector<SpareKeycodes::Binding> SpareKeycodes::bind_ahead(std::span<const KeysymValue> wanted,
                                                              Clock::time_point now) {
  const std::set<KeysymValue> wanted_set(wanted.begin(), wanted.end());
  const auto keep = [&](KeysymValue k) { return wanted_set.contains(k); };
  // Keyed by keycode, so that each is written once, in its final state. With one free keycode,
  // wanting x and y binds {x, x} and then {x, y}; only {x, y} is returned.
  std::map<unsigned, Binding> changes;
  for (const KeysymValue keysym : wanted) {
    if (find(keysym)) continue;
    auto slot = free_slot();
    if (!slot) {
      // Ahead of typing, only a slot that the text itself does not need again.
      slot = reusable_slot(now, keep);
      const auto i = slot ? static_cast<std::size_t>(slot->level) : 0;
      // Needed slots rank last, so if the best one is needed, all the candidates are.
      if (slot && keep(held_[slot->code].keysyms[i])) slot.reset();
    }
    // Best effort: what finds no slot here is left to acquire().
    if (!slot) break;
    changes[slot->code] = bind(*slot, keysym, now);
  }
  std::vector<Binding> out;
  for (auto& [code, binding] : changes) out.push_back(binding);
  return out;
}

SpareKeycodes::Acquired SpareKeycodes::acquire(KeysymValue keysym, Clock::time_point now,
                                               const std::function<bool(KeysymValue)>& needed_later) {
  if (auto slot = find(keysym)) return {slot, std::nullopt, std::nullopt};
  auto slot = free_slot();
  // Unlike bind_ahead(), this takes a slot that is needed later when no other is left.
  if (!slot) slot = reusable_slot(now, needed_later);
  if (slot) {
    auto change = bind(*slot, keysym, now);
    return {slot, change, std::nullopt};
  }
  // The earliest moment at which a guard passes: with a guard of 500 ms and uses at 100 and 300
  // ms, 600 ms. It stays empty only when we hold no keycode, and then waiting does not help.
  std::optional<Clock::time_point> retry;
  for (const auto& [code, held] : held_) {
    for (const auto& last : held.last_use) {
      if (last && (!retry || *last + reuse_guard_ < *retry)) retry = *last + reuse_guard_;
    }
  }
  return {std::nullopt, std::nullopt, retry};
}

void SpareKeycodes::used(Slot slot, Clock::time_point now) {
  const auto found = held_.find(slot.code);
  // The keycode may have been dropped by sync() or released since the slot was handed out.
  if (found == held_.end()) return;
  found->second.last_use[static_cast<std::size_t>(slot.level)] = now;
  last_activity_ = now;
}

void SpareKeycodes::adopt(const Binding& binding, Clock::time_point now) {
  if (binding.keysyms[0] == 0 || held_.contains(binding.code)) return;
  Held held;
  held.keysyms = binding.keysyms;
  // Undoes written(): {a, a} was a lone keysym, so its Shift level is free for another.
  if (held.keysyms[1] == held.keysyms[0]) held.keysyms[1] = 0;
  // Its events may be recent: guarded as if sent now.
  held.last_use[0] = now;
  if (held.keysyms[1] != 0) held.last_use[1] = now;
  held_.emplace(binding.code, held);
  std::erase(free_, binding.code);
  last_activity_ = now;
}

std::vector<SpareKeycodes::Binding> SpareKeycodes::bindings() const {
  std::vector<Binding> out;
  for (const auto& [code, held] : held_) out.push_back(Binding{code, written(held)});
  return out;
}

// Each bind, use or adoption moves the time on.
std::optional<SpareKeycodes::Clock::time_point> SpareKeycodes::release_due() const {
  if (held_.empty() || !last_activity_) return std::nullopt;
  return *last_activity_ + release_after_;
}

// The books are cleared at once, so the caller must write the returned all-zero bindings, or the
// server keeps the old keysyms.
std::vector<SpareKeycodes::Binding> SpareKeycodes::release_all() {
  std::vector<Binding> out;
  for (const auto& [code, held] : held_) {
    out.push_back(Binding{code, {}});
    free_.push_back(code);
  }
  // Restores the order free_slot() takes them in.
  std::ranges::sort(free_);
  held_.clear();
  last_activity_.reset();
  return out;
}

}  // namespace korin::inject
