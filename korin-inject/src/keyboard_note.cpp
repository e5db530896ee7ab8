/*
 * Converts the note between its flat list of numbers and entries, and sorts the entries by who
 * owns them. The KeyboardNote constructor does the sorting once: live others are kept as they are,
 * while what gone owners left is split into bindings, lent keys and auto-repeat to restore.
 * with_ours or with_repeat_off then builds the complete list to write back, replacing the old one.
 * Our own old entries are not carried over, so the caller must pass its full present state.
 */
#include "keyboard_note.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace korin::inject {
namespace {

constexpr std::size_t kStride = 5;
constexpr long kBoundFlag = 1;
constexpr long kRepeatOffFlag = 2;
constexpr long kLentFlag = 16;
constexpr int kGroupShift = 8;  // a lent key's group, beside kLentFlag
constexpr long kGroupMask = 3L << kGroupShift;
constexpr unsigned kMinKeycode = 8;  // the X protocol's range
constexpr unsigned kMaxKeycode = 255;

}  // namespace

std::vector<NoteEntry> parse_note(std::span<const long> values) {
  std::vector<NoteEntry> out;
  std::set<std::pair<OwnerId, unsigned>> seen;
  // A trailing group of fewer than five values is ignored.
  for (std::size_t i = 0; i + kStride <= values.size(); i += kStride) {
    const long owner = values[i];
    const long code = values[i + 1];
    const long flags = values[i + 2];
    // The range also keeps every code a valid index for the 256-bit sets.
    if (owner <= 0 || code < static_cast<long>(kMinKeycode) || code > static_cast<long>(kMaxKeycode)) continue;
    const bool lent = (flags & kLentFlag) != 0;
    // Group bits count as known only beside kLentFlag. A key lent in group 2 with repeat off has
    // 16 + 2 + 512 = 530; 257, a group bit without the lent flag, is dropped.
    const long known = kBoundFlag | kRepeatOffFlag | (lent ? kLentFlag | kGroupMask : 0);
    if (flags <= 0 || (flags & ~known) != 0) continue;
    NoteEntry entry{static_cast<OwnerId>(owner),
                    static_cast<unsigned>(code),
                    (flags & kBoundFlag) != 0,
                    (flags & kRepeatOffFlag) != 0,
                    {}};
    if (entry.bound) {
      // An entry cannot be both bound and lent, since both would need the same two values. The
      // second keysym may be 0 here, the first may not.
      if (lent || values[i + 3] <= 0 || values[i + 4] < 0) continue;
      entry.keysyms = {static_cast<KeysymValue>(values[i + 3]), static_cast<KeysymValue>(values[i + 4])};
    }
    if (lent) {
      // The other way round for a lent key: the layout may have had nothing there, but the lent
      // keysym must be real.
      if (values[i + 3] < 0 || values[i + 4] <= 0) continue;
      entry.lent = LentKey{entry.code, static_cast<unsigned>((flags & kGroupMask) >> kGroupShift),
                           static_cast<KeysymValue>(values[i + 3]), static_cast<KeysymValue>(values[i + 4])};
    }
    // Checked last, so a malformed entry does not shadow a valid one after it.
    if (!seen.emplace(entry.owner, entry.code).second) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<long> format_note(std::span<const NoteEntry> entries) {
  std::vector<long> out;
  out.reserve(entries.size() * kStride);
  for (const NoteEntry& e : entries) {
    long flags = (e.bound ? kBoundFlag : 0) | (e.repeat_off ? kRepeatOffFlag : 0);
    std::array<long, 2> keysyms{};
    if (e.bound) keysyms = {static_cast<long>(e.keysyms[0]), static_cast<long>(e.keysyms[1])};
    if (e.lent) {
      flags |= kLentFlag | ((static_cast<long>(e.lent->group) << kGroupShift) & kGroupMask);
      keysyms = {static_cast<long>(e.lent->original), static_cast<long>(e.lent->lent)};
    }
    out.insert(out.end(), {static_cast<long>(e.owner), static_cast<long>(e.code), flags, keysyms[0], keysyms[1]});
  }
  return out;
}

// An entry naming `self` while `first` is set goes to the gone owners without asking `alive`,
// which would find our own window existing.
KeyboardNote::KeyboardNote(std::vector<NoteEntry> entries, OwnerId self, const std::function<bool(OwnerId)>& alive,
                           bool first)
    : self_(self) {
  std::bitset<256> kept_off;  // by a live owner, us included
  std::bitset<256> off_by_gone;
  for (NoteEntry& entry : entries) {
    if (entry.owner == self_ && !first) {
      if (entry.repeat_off) kept_off.set(entry.code);
    } else if (entry.owner != self_ && alive(entry.owner)) {
      if (entry.bound) bound_by_others_.set(entry.code);
      if (entry.lent) lent_by_others_.set(entry.code);
      if (entry.repeat_off) {
        kept_off.set(entry.code);
        repeat_off_by_others_.set(entry.code);
      }
      others_.push_back(entry);
    } else {
      if (entry.bound) {
        orphaned_bindings_.push_back({entry.code, entry.keysyms});
        // Noted without its auto-repeat, which goes through off_by_gone instead; so one entry may
        // feed two lists.
        orphaned_entries_.push_back({entry.owner, entry.code, true, false, entry.keysyms});
      }
      if (entry.lent) {
        orphaned_lent_.push_back(*entry.lent);
        orphaned_entries_.push_back({entry.owner, entry.code, false, false, {}, entry.lent});
      }
      if (entry.repeat_off) off_by_gone.set(entry.code);
    }
  }
  // A live owner wins: a key that both a gone and a live client turned off stays off.
  for (unsigned code = 0; code < 256; ++code) {
    if (off_by_gone.test(code) && !kept_off.test(code)) repeat_to_restore_.push_back(code);
  }
  // A gone owner's binding on a keycode a live one has bound since is not there to take.
  std::erase_if(orphaned_bindings_, [&](const SpareKeycodes::Binding& b) { return bound_by_others_.test(b.code); });
  // Nor a key a live one has lent since: what it holds now is that one's to give back.
  std::erase_if(orphaned_lent_, [&](const LentKey& key) { return lent_by_others_.test(key.code); });
  // The same two rules for the noted copies, so that they agree with the lists above.
  std::erase_if(orphaned_entries_, [&](const NoteEntry& e) {
    return e.lent ? lent_by_others_.test(e.code) : bound_by_others_.test(e.code);
  });
}

std::vector<NoteEntry> KeyboardNote::with_ours(std::span<const SpareKeycodes::Binding> bindings,
                                               const std::bitset<256>& repeat_off,
                                               std::span<const LentKey> lent) const {
  std::vector<NoteEntry> out = others_;
  // One entry per keycode, since parse_note would drop a second. Bindings come first, then lent
  // keys, each carrying its repeat flag; the rest get a bare entry. With 200 bound and repeat off
  // on 200 and 37, the flags are 3 for 200 and 2 for 37.
  std::bitset<256> written;
  for (const auto& binding : bindings) {
    if (binding.code >= 256) continue;
    out.push_back({self_, binding.code, true, repeat_off.test(binding.code), binding.keysyms});
    written.set(binding.code);
  }
  for (const LentKey& key : lent) {
    if (key.code >= 256 || written.test(key.code)) continue;
    out.push_back({self_, key.code, false, repeat_off.test(key.code), {}, key});
    written.set(key.code);
  }
  for (unsigned code = 0; code < 256; ++code) {
    if (repeat_off.test(code) && !written.test(code)) out.push_back({self_, code, false, true, {}});
  }
  return out;
}

// The orphans keep their gone owner's id, so the next reader sorts them as gone again. Their
// auto-repeat is no longer noted, so deal with repeat_to_restore() before writing this.
std::vector<NoteEntry> KeyboardNote::with_repeat_off(const std::bitset<256>& repeat_off) const {
  std::vector<NoteEntry> out = with_ours({}, repeat_off);
  out.insert(out.end(), orphaned_entries_.begin(), orphaned_entries_.end());
  return out;
}

}  // namespace korin::inject
