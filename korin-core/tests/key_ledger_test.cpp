#include "korin/core/key_ledger.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace korin {
namespace {

using Edge = KeyLedger::Edge;
constexpr auto P = Edge::Press;
constexpr auto R = Edge::Release;

struct Event {
  KeyLedger::Keycode code;
  Edge edge;
};

struct Case {
  const char* name;
  std::vector<Event> sent;                 // noted by the synthesizer, in order
  std::vector<Event> recorded;             // what the server then records, in its order
  std::vector<bool> ours;                  // the ledger's verdict for each recorded event
  std::vector<KeyLedger::Keycode> held{};  // pressed by the user before anything is noted
};

class KeyLedgerMatching : public ::testing::TestWithParam<Case> {};

TEST_P(KeyLedgerMatching, TellsOursFromTheUsers) {
  const Case& c = GetParam();
  KeyLedger ledger;
  ledger.set_listening(true);
  for (const KeyLedger::Keycode code : c.held) ASSERT_FALSE(ledger.take_recorded(code, P));
  for (const Event& e : c.sent) ledger.note_sent(e.code, e.edge);
  std::vector<bool> verdicts;
  for (const Event& e : c.recorded) verdicts.push_back(ledger.take_recorded(e.code, e.edge));
  EXPECT_EQ(verdicts, c.ours);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyLedgerMatching,
    ::testing::Values(
        Case{"AllOurs", {{37, P}, {55, P}, {55, R}, {37, R}}, {{37, P}, {55, P}, {55, R}, {37, R}}, {1, 1, 1, 1}},
        Case{"UserBetweenOurs", {{65, P}, {65, R}}, {{65, P}, {50, P}, {65, R}, {50, R}}, {1, 0, 1, 0}},
        // The user's own press of the key we are about to send comes first: it is theirs, and
        // ours still matches after it.
        Case{"UserSameKeyAfterOurs", {{65, P}, {65, R}}, {{65, P}, {65, R}, {65, P}, {65, R}}, {1, 1, 0, 0}},
        Case{"NothingNoted", {}, {{65, P}, {65, R}}, {0, 0}},
        // A release of a key that was not down never comes back; the next of ours still matches.
        Case{"DroppedReleasePassedOver", {{37, R}, {55, P}, {55, R}}, {{55, P}, {55, R}}, {1, 1}},
        // A press of a key that is up always comes back, so nothing is passed over to reach a
        // later match.
        Case{"PressNotPassedOver", {{37, P}, {55, P}}, {{55, P}, {55, R}, {37, P}, {55, P}}, {0, 0, 1, 1}},
        // The server drops a press of a key that is already down (here the user's Shift): our
        // next event still matches, and the Shift release we send is ours.
        Case{"DroppedPressOfAHeldKeyPassedOver",
             {{50, P}, {38, P}, {38, R}, {50, R}},
             {{38, P}, {38, R}, {50, R}},
             {1, 1, 1},
             {50}},
        // A key held down repeats its press: the repeats belong to whoever pressed it.
        Case{"OurRepeatsAreOurs", {{38, P}, {38, R}}, {{38, P}, {38, P}, {38, P}, {38, R}}, {1, 1, 1, 1}},
        Case{"TheUsersRepeatsAreTheUsers",
             {{74, P}, {74, R}},
             {{74, P}, {74, P}, {74, R}, {74, P}},
             {0, 0, 1, 0},
             {74}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing takes notes back while no listener records (a display without RECORD), so none are
// kept: a daemon that types for days would otherwise hold every key event it ever sent.
TEST(KeyLedger, WithoutAListenerNothingIsNoted) {
  KeyLedger ledger;
  for (int i = 0; i < 1000; ++i) ledger.note_sent(65, P);
  ledger.set_listening(true);
  EXPECT_FALSE(ledger.take_recorded(65, P));
}

TEST(KeyLedger, WithdrawnEventsAreNotMatched) {
  KeyLedger ledger;
  ledger.set_listening(true);
  ledger.note_sent(65, P);
  ledger.withdraw(65, P);
  EXPECT_FALSE(ledger.take_recorded(65, P));
}

TEST(KeyLedger, UserHeldKeysCountOnlyTheUsersEvents) {
  KeyLedger ledger;
  ledger.set_listening(true);
  EXPECT_FALSE(ledger.take_recorded(37, P));  // the user's Control
  ledger.note_sent(37, R);                    // ours, clearing it for a paste
  EXPECT_TRUE(ledger.take_recorded(37, R));
  EXPECT_TRUE(ledger.user_holds(37));
  EXPECT_FALSE(ledger.take_recorded(37, R));
  EXPECT_FALSE(ledger.user_holds(37));
}

TEST(KeyLedger, WaitsForTheUsersRelease) {
  KeyLedger ledger;
  ledger.set_listening(true);
  ledger.take_recorded(37, P);
  ledger.take_recorded(50, P);
  const std::array<KeyLedger::Keycode, 2> codes{37, 50};
  EXPECT_FALSE(ledger.wait_user_released(codes, KeyLedger::Clock::now()));
  std::jthread user([&] {
    ledger.take_recorded(37, R);
    ledger.take_recorded(50, R);
  });
  EXPECT_TRUE(ledger.wait_user_released(codes, KeyLedger::Clock::now() + std::chrono::minutes(1)));
}

TEST(KeyLedger, GrabControlIsCalledWhenSet) {
  KeyLedger ledger;
  ledger.set_listening(true);
  const std::array<KeyLedger::Keycode, 1> codes{38};
  ledger.lift_grabs(codes);  // none set: nothing happens
  ledger.restore_grabs();
  std::vector<KeyLedger::Keycode> lifted;
  int restored = 0;
  ledger.set_grab_control([&](std::span<const KeyLedger::Keycode> c) { lifted.assign(c.begin(), c.end()); },
                          [&] { ++restored; });
  ledger.lift_grabs(codes);
  ledger.restore_grabs();
  EXPECT_EQ(lifted, std::vector<KeyLedger::Keycode>{38});
  EXPECT_EQ(restored, 1);
}

}  // namespace
}  // namespace korin
