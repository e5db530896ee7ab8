// The note the injectors of a display share: its format read back from damaged values, and who
// keeps, takes over and gives back what.
#include "keyboard_note.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korin::inject {
namespace {

using Binding = SpareKeycodes::Binding;

constexpr OwnerId kSelf = 0x800001;
constexpr OwnerId kLive = 0xa00001;
constexpr OwnerId kGone = 0xc00001;
constexpr KeysymValue kAlpha = 0x7e1;
constexpr KeysymValue kBeta = 0x7e2;

NoteEntry bound(OwnerId owner, unsigned code, KeysymValue keysym, bool repeat_off = false) {
  return {owner, code, true, repeat_off, {keysym, keysym}};
}
NoteEntry off(OwnerId owner, unsigned code) { return {owner, code, false, true, {}}; }

constexpr KeysymValue kEm = 0x6cd;  // Cyrillic_em, the layout's own on the V key
constexpr KeysymValue kV = 0x76;
NoteEntry lent(OwnerId owner, unsigned code, unsigned group, bool repeat_off = false) {
  return {owner, code, false, repeat_off, {}, LentKey{code, group, kEm, kV}};
}

bool alive(OwnerId owner) { return owner == kSelf || owner == kLive; }

TEST(KeyboardNoteFormat, EntriesReadBackAsWritten) {
  const std::vector<NoteEntry> entries{bound(kSelf, 200, kAlpha), off(kLive, 38), bound(kGone, 201, kBeta, true)};
  EXPECT_EQ(parse_note(format_note(entries)), entries);
}

TEST(KeyboardNoteFormat, DamagedEntriesAreDropped) {
  const std::vector<long> ok{static_cast<long>(kLive), 38, 2, 0, 0};
  const struct {
    const char* what;
    std::vector<long> entry;
  } damaged[] = {
      {"no owner", {0, 38, 2, 0, 0}},
      {"negative owner", {-5, 38, 2, 0, 0}},
      {"keycode below the protocol's range", {static_cast<long>(kLive), 7, 2, 0, 0}},
      {"keycode above it", {static_cast<long>(kLive), 256, 2, 0, 0}},
      {"no flag", {static_cast<long>(kLive), 38, 0, 0, 0}},
      {"an unknown flag", {static_cast<long>(kLive), 38, 6, 0, 0}},
      {"bound to no keysym", {static_cast<long>(kLive), 38, 1, 0, 0}},
      {"a group without a lent key", {static_cast<long>(kLive), 38, 2 | 256, 0, 0}},
      {"lent and bound", {static_cast<long>(kLive), 55, 16 | 1, static_cast<long>(kEm), static_cast<long>(kV)}},
      {"lent no keysym", {static_cast<long>(kLive), 55, 16, static_cast<long>(kEm), 0}},
      {"a group beyond four", {static_cast<long>(kLive), 55, 16 | 1024, static_cast<long>(kEm), static_cast<long>(kV)}},
  };
  for (const auto& d : damaged) {
    std::vector<long> values = d.entry;
    values.insert(values.end(), ok.begin(), ok.end());
    EXPECT_EQ(parse_note(values), (std::vector<NoteEntry>{off(kLive, 38)})) << d.what;
  }
  // A cut-off entry at the end, and a second one of an owner and keycode, count for nothing.
  std::vector<long> values = ok;
  values.insert(values.end(), {static_cast<long>(kLive), 38, 1, static_cast<long>(kAlpha), 0});
  values.insert(values.end(), {static_cast<long>(kLive), 40, 2});
  EXPECT_EQ(parse_note(values), (std::vector<NoteEntry>{off(kLive, 38)}));
}

TEST(KeyboardNoteFormat, ALentKeyReadsBackWithItsGroup) {
  const std::vector<NoteEntry> entries{lent(kSelf, 55, 1, true), lent(kLive, 56, 3), bound(kLive, 200, kAlpha)};
  EXPECT_EQ(parse_note(format_note(entries)), entries);
}

TEST(KeyboardNote, AKeyLentByAGoneOwnerIsGivenBackAndOneLentByALiveOneIsLeftAlone) {
  const KeyboardNote note({lent(kGone, 55, 1, true), lent(kLive, 56, 0), lent(kGone, 56, 0)}, kSelf, alive);
  // 56 is the live one's to give back now.
  EXPECT_EQ(note.orphaned_lent(), (std::vector<LentKey>{{55, 1, kEm, kV}}));
  EXPECT_EQ(note.repeat_to_restore(), (std::vector<unsigned>{55}));
  EXPECT_TRUE(note.lent_by_others().test(56));
  EXPECT_FALSE(note.lent_by_others().test(55));
  // Ours, lent with its auto-repeat off, is one entry.
  const std::vector<LentKey> ours{{55, 1, kEm, kV}};
  EXPECT_EQ(note.with_ours({}, std::bitset<256>().set(55), ours),
            (std::vector<NoteEntry>{lent(kLive, 56, 0), lent(kSelf, 55, 1, true)}));
  // Ours before we first wrote the note: a gone client's with our window id.
  const KeyboardNote first({lent(kSelf, 55, 1)}, kSelf, alive, /*first=*/true);
  EXPECT_EQ(first.orphaned_lent(), (std::vector<LentKey>{{55, 1, kEm, kV}}));
}

TEST(KeyboardNote, OthersLiveEntriesAreKeptAndTheirKeycodesAvoided) {
  const KeyboardNote note({bound(kLive, 200, kAlpha), off(kLive, 38)}, kSelf, alive);
  EXPECT_TRUE(note.bound_by_others().test(200));
  EXPECT_TRUE(note.repeat_off_by_others(38));
  EXPECT_TRUE(note.orphaned_bindings().empty());
  EXPECT_TRUE(note.repeat_to_restore().empty());
  // Ours join theirs; what we wrote before is replaced by what we hold now.
  const auto written = note.with_ours(std::vector<Binding>{{201, {kBeta, kBeta}}}, std::bitset<256>().set(201).set(38));
  EXPECT_EQ(written, (std::vector<NoteEntry>{bound(kLive, 200, kAlpha), off(kLive, 38), bound(kSelf, 201, kBeta, true),
                                             off(kSelf, 38)}));
}

TEST(KeyboardNote, AGoneOwnersBindingsAreTakenOverAndItsKeysRepeatAgain) {
  const KeyboardNote note({bound(kGone, 200, kAlpha, true), off(kGone, 38), off(kGone, 39), off(kLive, 39),
                           bound(kGone, 202, kBeta), bound(kLive, 202, kAlpha)},
                          kSelf, alive);
  // 202 is a live one's now: not there to take.
  EXPECT_EQ(note.orphaned_bindings(), (std::vector<Binding>{{200, {kAlpha, kAlpha}}}));
  // 39 stays off while the live one keeps it so.
  EXPECT_EQ(note.repeat_to_restore(), (std::vector<unsigned>{38, 200}));
  EXPECT_EQ(note.with_ours({}, {}), (std::vector<NoteEntry>{off(kLive, 39), bound(kLive, 202, kAlpha)}));
}

// A client that only keeps keys from repeating (the hotkey listener) takes over no binding: a
// gone injector's stay noted under their owner for the next injector to take over.
TEST(KeyboardNote, AClientThatBindsNothingLeavesAGoneOwnersBindingsNoted) {
  const KeyboardNote note(
      {bound(kGone, 200, kAlpha, true), off(kGone, 38), bound(kGone, 202, kBeta), bound(kLive, 202, kAlpha)}, kSelf,
      alive);
  const auto written = note.with_repeat_off(std::bitset<256>().set(74));
  EXPECT_EQ(written, (std::vector<NoteEntry>{bound(kLive, 202, kAlpha), off(kSelf, 74), bound(kGone, 200, kAlpha)}));
  const KeyboardNote next(written, kLive, alive);
  EXPECT_EQ(next.orphaned_bindings(), (std::vector<Binding>{{200, {kAlpha, kAlpha}}}));
  EXPECT_TRUE(next.repeat_to_restore().empty());
}

TEST(KeyboardNote, EntriesNamingUsBeforeWeFirstWroteAreAGoneClientsWithOurWindowId) {
  const std::vector<NoteEntry> entries{bound(kSelf, 200, kAlpha), off(kSelf, 38)};
  const KeyboardNote first(entries, kSelf, alive, /*first=*/true);
  EXPECT_EQ(first.orphaned_bindings(), (std::vector<Binding>{{200, {kAlpha, kAlpha}}}));
  EXPECT_EQ(first.repeat_to_restore(), (std::vector<unsigned>{38}));
  // Once we have written, they are ours: nothing to take over, 38 kept off by us.
  const KeyboardNote later(entries, kSelf, alive);
  EXPECT_TRUE(later.orphaned_bindings().empty());
  EXPECT_TRUE(later.repeat_to_restore().empty());
  EXPECT_FALSE(later.repeat_off_by_others(38));
}

}  // namespace
}  // namespace korin::inject
