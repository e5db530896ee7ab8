// The bookkeeping of spare keycodes, against a mapping the test keeps as the server would.
#include "spare_keycodes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korin::inject {
namespace {

using namespace std::chrono_literals;
using Binding = SpareKeycodes::Binding;
using Slot = SpareKeycodes::Slot;
using Clock = SpareKeycodes::Clock;

constexpr KeysymValue kA = 0x61;  // keys of the layout
constexpr KeysymValue kB = 0x62;
// Characters it lacks.
constexpr KeysymValue kAlpha = 0x7e1;
constexpr KeysymValue kBeta = 0x7e2;
constexpr KeysymValue kGamma = 0x7e3;
constexpr KeysymValue kDelta = 0x7e4;
constexpr KeysymValue kEpsilon = 0x7e5;

// Keycodes 8 to 12, four keysyms each: 9 and 11 belong to the layout, 8, 10 and 12 are empty.
struct Server {
  CoreMap map{8, 4, std::vector<KeysymValue>(5 * 4, 0)};
  Server() {
    put(9, {kA, kA - 0x20, kA, kA - 0x20});
    put(11, {kB, kB - 0x20, kB, kB - 0x20});
  }
  void put(unsigned code, std::vector<KeysymValue> syms) {
    syms.resize(4, 0);
    std::copy(syms.begin(), syms.end(), map.keysyms.begin() + (code - 8) * 4);
  }
  // What a written binding reads back as: a one-group key shows its levels again as group 2.
  void apply(const std::vector<Binding>& bindings) {
    for (const auto& b : bindings) {
      if (b.keysyms[0] == 0) {
        put(b.code, {});
      } else {
        put(b.code, {b.keysyms[0], b.keysyms[1], b.keysyms[0], b.keysyms[1]});
      }
    }
  }
};

struct SpareKeycodesTest : ::testing::Test {
  Server server;
  SpareKeycodes spares{1s, 3s};
  Clock::time_point t0 = Clock::now();

  void SetUp() override { spares.sync(server.map); }
  std::vector<Binding> ahead(std::vector<KeysymValue> wanted, Clock::time_point at) {
    auto out = spares.bind_ahead(wanted, at);
    server.apply(out);
    return out;
  }
};

TEST(CoreMapTest, KeycodesAndTheirKeysyms) {
  Server server;
  EXPECT_EQ(server.map.max_code(), 12u);
  EXPECT_TRUE(server.map.is_empty(8));
  EXPECT_FALSE(server.map.is_empty(9));
  EXPECT_EQ(server.map.of(9)[1], kA - 0x20);
  EXPECT_TRUE(server.map.of(7).empty());
  EXPECT_TRUE(server.map.of(13).empty());
  EXPECT_FALSE(server.map.is_empty(13));
}

TEST_F(SpareKeycodesTest, AheadOfATextEachMissingKeysymGetsASlotEmptyKeycodesFirst) {
  // Five keysyms, three empty keycodes: the unshifted levels go first, then the shifted ones.
  const auto written = ahead({kAlpha, kBeta, kGamma, kDelta, kEpsilon}, t0);
  EXPECT_EQ(written, (std::vector<Binding>{{8, {kAlpha, kDelta}}, {10, {kBeta, kEpsilon}}, {12, {kGamma, kGamma}}}));
  EXPECT_EQ(spares.find(kAlpha), (Slot{8, 0}));
  EXPECT_EQ(spares.find(kDelta), (Slot{8, 1}));
  EXPECT_EQ(spares.find(kGamma), (Slot{12, 0}));
  EXPECT_TRUE(spares.holds(10));
  EXPECT_FALSE(spares.holds(9));

  // Bound already: the next text changes nothing, however soon it comes.
  EXPECT_TRUE(ahead({kGamma, kAlpha}, t0 + 10ms).empty());
  // What the server shows is still ours, group-2 columns and all.
  spares.sync(server.map);
  EXPECT_EQ(spares.find(kEpsilon), (Slot{10, 1}));
}

TEST_F(SpareKeycodesTest, ASlotChangesOnlyAfterItsGuardAndTheTextKeepsWhatItStillNeeds) {
  ahead({kAlpha, kBeta, kGamma, kDelta, kEpsilon, kB}, t0);
  // Every slot is full: one more keysym waits for the guard of the earliest use.
  spares.used(Slot{8, 0}, t0 + 100ms);
  spares.used(Slot{10, 0}, t0 + 200ms);
  spares.used(Slot{12, 0}, t0 + 300ms);
  spares.used(Slot{8, 1}, t0 + 400ms);
  spares.used(Slot{10, 1}, t0 + 500ms);
  spares.used(Slot{12, 1}, t0 + 600ms);
  constexpr KeysymValue kZeta = 0x7e6;
  auto early = spares.acquire(kZeta, t0 + 700ms);
  EXPECT_FALSE(early.slot);
  EXPECT_EQ(early.retry_at, t0 + 1100ms);

  // Past the guards: the least recently used slot whose keysym the rest does not need.
  const auto needed = [](KeysymValue k) { return k == kAlpha || k == kBeta; };
  auto got = spares.acquire(kZeta, t0 + 1700ms, needed);
  EXPECT_EQ(got.slot, (Slot{12, 0}));
  EXPECT_EQ(got.change, (Binding{12, {kZeta, kB}}));
  EXPECT_EQ(spares.find(kGamma), std::nullopt);
  spares.used(*got.slot, t0 + 1700ms);
  // When all of them are still needed, the least recently used of them goes.
  auto forced = spares.acquire(0x7e7, t0 + 1700ms, [](KeysymValue) { return true; });
  EXPECT_EQ(forced.slot, (Slot{8, 0}));
}

TEST_F(SpareKeycodesTest, AheadOfATextOnlySlotsTheTextDoesNotNeed) {
  ahead({kAlpha, kBeta, kGamma, kDelta, kEpsilon, kB}, t0);
  // Unused since they were bound, the slots may change at once, but not for one another.
  const auto written = ahead({0x7e6, kAlpha, 0x7e7}, t0 + 1ms);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(spares.find(kAlpha), (Slot{8, 0}));
  EXPECT_TRUE(spares.find(0x7e6) && spares.find(0x7e7));
  // Used just now: nothing may change until the guard has passed.
  for (const auto& binding : spares.bindings()) {
    for (int level = 0; level < SpareKeycodes::kLevels; ++level) spares.used(Slot{binding.code, level}, t0 + 2ms);
  }
  EXPECT_TRUE(ahead({0x7e8}, t0 + 500ms).empty());
  EXPECT_EQ(ahead({0x7e8}, t0 + 1500ms).size(), 1u);
}

TEST_F(SpareKeycodesTest, EverythingGoesBackOnceNothingUsedItForAWhile) {
  EXPECT_EQ(spares.release_due(), std::nullopt);
  ahead({kAlpha, kBeta}, t0);
  spares.used(Slot{8, 0}, t0 + 50ms);
  spares.used(Slot{10, 0}, t0 + 80ms);
  EXPECT_EQ(spares.release_due(), t0 + 3080ms);
  const auto released = spares.release_all();
  EXPECT_EQ(released, (std::vector<Binding>{{8, {}}, {10, {}}}));
  server.apply(released);
  EXPECT_EQ(spares.release_due(), std::nullopt);
  EXPECT_EQ(spares.find(kAlpha), std::nullopt);
  // The keycodes are free again.
  EXPECT_EQ(ahead({kGamma}, t0 + 4s), (std::vector<Binding>{{8, {kGamma, kGamma}}}));
}

TEST_F(SpareKeycodesTest, AKeycodeSomeoneElseChangedIsForgottenNotWritten) {
  ahead({kAlpha, kBeta}, t0);
  server.put(8, {kDelta});  // another client's binding
  server.put(10, {});       // a new layout left it empty
  spares.sync(server.map);
  EXPECT_FALSE(spares.holds(8));
  EXPECT_FALSE(spares.holds(10));
  EXPECT_EQ(spares.release_all(), std::vector<Binding>{});
  // The empty one is free again; the other is not spare any more.
  EXPECT_EQ(ahead({kEpsilon, kGamma}, t0), (std::vector<Binding>{{10, {kEpsilon, kEpsilon}}, {12, {kGamma, kGamma}}}));
}

TEST_F(SpareKeycodesTest, LeftoversOfAnEarlierInjectorAreAdoptedWhenStillThere) {
  server.put(8, {kAlpha, kAlpha, kAlpha, kAlpha});
  server.put(10, {kBeta, kGamma, kBeta, kGamma});
  SpareKeycodes later{1s, 3s};
  later.adopt(Binding{8, {kAlpha, kAlpha}}, t0);
  later.adopt(Binding{10, {kBeta, kGamma}}, t0);
  later.adopt(Binding{12, {kDelta, kDelta}}, t0);  // gone meanwhile: the keycode is empty
  later.sync(server.map);
  EXPECT_EQ(later.find(kAlpha), (Slot{8, 0}));
  EXPECT_EQ(later.find(kGamma), (Slot{10, 1}));
  EXPECT_EQ(later.find(kDelta), std::nullopt);
  EXPECT_EQ(later.bindings(), (std::vector<Binding>{{8, {kAlpha, kAlpha}}, {10, {kBeta, kGamma}}}));
  // Their events may be recent: guarded as if just sent, and given back in time.
  EXPECT_EQ(later.acquire(kEpsilon, t0).slot, (Slot{12, 0}));  // the empty keycode
  later.used(Slot{12, 0}, t0);
  EXPECT_EQ(later.acquire(kDelta, t0).slot, (Slot{8, 1}));  // the unused level
  later.used(Slot{8, 1}, t0);
  EXPECT_EQ(later.acquire(0x7e6, t0).slot, (Slot{12, 1}));
  later.used(Slot{12, 1}, t0);
  const auto guarded = later.acquire(0x7e7, t0 + 10ms);
  EXPECT_FALSE(guarded.slot);
  EXPECT_EQ(guarded.retry_at, t0 + 1s);
  EXPECT_EQ(later.release_due(), t0 + 3s);
}

}  // namespace
}  // namespace korin::inject
