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

// The ledger as it runs: the synthesizer notes each key event just before it goes out and the
// listener hands over what the server recorded, behind it by some events, interleaved with the
// user's. Each recorded event gets a verdict, and leaves the user holding some keys.
using Verdict = KeyLedger::Verdict;

struct Step {
  enum Kind : std::uint8_t { Noted, NotedForUser, Recorded, LetGo } kind;
  KeyLedger::Keycode code;
  Edge edge;
  Verdict verdict = Verdict::Users;       // Recorded
  std::vector<KeyLedger::Keycode> holds;  // Recorded, LetGo: what the user holds after it
};

Step noted(KeyLedger::Keycode code, Edge edge) { return {Step::Noted, code, edge}; }
// Set aside for our keys, or put back after them.
Step aside(KeyLedger::Keycode code, Edge edge) { return {Step::NotedForUser, code, edge}; }
Step ours(KeyLedger::Keycode code, Edge edge, std::vector<KeyLedger::Keycode> holds = {}) {
  return {Step::Recorded, code, edge, Verdict::Ours, std::move(holds)};
}
Step ending(KeyLedger::Keycode code, std::vector<KeyLedger::Keycode> holds = {}) {
  return {Step::Recorded, code, R, Verdict::OursEndingTheUsersHold, std::move(holds)};
}
Step users(KeyLedger::Keycode code, Edge edge, std::vector<KeyLedger::Keycode> holds = {}) {
  return {Step::Recorded, code, edge, Verdict::Users, std::move(holds)};
}
Step let_go(KeyLedger::Keycode code, std::vector<KeyLedger::Keycode> holds = {}) {
  return {Step::LetGo, code, R, Verdict::Users, std::move(holds)};
}

struct Timeline {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Timeline& t, std::ostream* os) { *os << t.name; }

class KeyLedgerTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(KeyLedgerTimeline, EachRecordedEventIsJudgedByTheStateItMeets) {
  KeyLedger ledger;
  ledger.set_listening(true);
  std::vector<KeyLedger::Keycode> heard_let_go;
  ledger.set_let_go([&](KeyLedger::Keycode code) { heard_let_go.push_back(code); });
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    switch (step.kind) {
      case Step::Noted:
      case Step::NotedForUser:
        ledger.note_sent(step.code, step.edge, step.kind == Step::NotedForUser);
        continue;
      case Step::Recorded:
        EXPECT_EQ(ledger.judge_recorded(step.code, step.edge), step.verdict) << "step " << i;
        break;
      case Step::LetGo:
        ledger.user_let_go(step.code);
        EXPECT_EQ(heard_let_go, std::vector{step.code}) << "step " << i;
        heard_let_go.clear();
        break;
    }
    std::vector<KeyLedger::Keycode> holds;
    for (unsigned code = 0; code < 256; ++code) {
      if (ledger.user_holds(static_cast<KeyLedger::Keycode>(code)))
        holds.push_back(static_cast<KeyLedger::Keycode>(code));
    }
    EXPECT_EQ(holds, step.holds) << "step " << i;
  }
}

constexpr KeyLedger::Keycode kA = 38, kB = 56, kSpace = 65, kControl = 37, kV = 55;

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyLedgerTimeline,
    ::testing::Values(
        // The user's B goes down between our A and our B: ours meets it held, so the server drops
        // our press and our release lets go of the user's key, whose own release never comes.
        Timeline{"TheUsersKeyAmongOurs",
                 {noted(kA, P), noted(kA, R), noted(kB, P), noted(kB, R), ours(kA, P), users(kB, P, {kB}),
                  ours(kA, R, {kB}), ending(kB)}},
        // "a b" typed, the listener one event behind, the user's Space down between our A's press
        // and release: our Space press is dropped, our Space release ends the user's hold.
        Timeline{
            "TheUsersSpaceWhileWeTypeASpace",
            {noted(kA, P), noted(kA, R), ours(kA, P), noted(kSpace, P), users(kSpace, P, {kSpace}), noted(kSpace, R),
             ours(kA, R, {kSpace}), noted(kB, P), ending(kSpace), noted(kB, R), ours(kB, P), ours(kB, R)}},
        // Control+V while the user holds Control: our press is dropped, and our release ends the
        // user's hold.
        Timeline{"OurChordOnTheUsersModifier",
                 {users(kControl, P, {kControl}), noted(kControl, P), noted(kV, P), noted(kV, R), noted(kControl, R),
                  ours(kV, P, {kControl}), ours(kV, R, {kControl}), ending(kControl)}},
        // The user lets go of Control just before our release of it: one release is recorded,
        // and ours, dropped, was the other; either way the key is up.
        Timeline{"TheUsersReleaseBeforeOurs",
                 {users(kControl, P, {kControl}), noted(kControl, R), ending(kControl), noted(kA, P), ours(kA, P),
                  users(kControl, P, {kControl})}},
        // A dropped release of ours is passed over only while it would change nothing: once the
        // user presses the key, ours is on its way again.
        Timeline{"ADroppedReleaseComesBackIntoPlay",
                 {noted(kControl, R), noted(kA, P), users(kControl, P, {kControl}), ending(kControl), ours(kA, P)}},
        // Our release of the user's Control, clearing it for a paste, is ours and ends the hold: the
        // server drops the user's own release (were one recorded, it would change nothing).
        Timeline{"OurReleaseOfTheUsersKeyEndsTheirHold",
                 {users(kControl, P, {kControl}), noted(kControl, R), ending(kControl), users(kControl, R)}},
        // A key of the user's set aside for ours stays held, and goes down again after them.
        Timeline{"ASetAsideKeyIsPutBack",
                 {users(kControl, P, {kControl}), aside(kControl, R), ours(kControl, R, {kControl}), noted(kA, P),
                  noted(kA, R), ours(kA, P, {kControl}), ours(kA, R, {kControl}), aside(kControl, P),
                  ours(kControl, P, {kControl}), users(kControl, R)}},
        // The hands leave it meanwhile: the server drops that release, and the synthesizer says so.
        Timeline{"ASetAsideKeyTheUserLetGoOf",
                 {users(kControl, P, {kControl}), aside(kControl, R), ours(kControl, R, {kControl}), noted(kA, P),
                  ours(kA, P, {kControl}), let_go(kControl), noted(kA, R), ours(kA, R)}}),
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
