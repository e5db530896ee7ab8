/*
 * Feeds scripted key events to the binding state machine and compares the commands it sends,
 * without an X server or a second thread. run_script turns script text into KeyEvents, passes them
 * through on_key_event into one ListenerState and joins what the sink collected into a string,
 * which the case tables spell out. A script starts from a fresh state, so held keys never carry
 * over from one case to the next. The later tests check what chords rest on: the server's own
 * modifier state at the main key, the matching of held keys to modifiers, and the mapping of
 * legacy keys.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "listener/hotkey_bindings.hpp"

using namespace korin;
using namespace korin::daemon;

namespace {

// An unresolved name is reported with its text, and the unknown key returned in its place lets the
// rest of the table still run.
ListenerKey key(const std::string& name) {
  auto k = listener_key_from_name(name);
  EXPECT_TRUE(k) << name;
  return k.value_or(ListenerKey::unknown(0));
}

// The canonical text and the modifier list are given separately and nothing here compares them, so
// keep the two in step when adding a chord.
HotkeySpec chord(std::string canonical, std::vector<Modifier> mods, const std::string& main) {
  return HotkeySpec::chord(Chord{std::move(canonical), std::move(mods), key(main)});
}

const HotkeySpec kF8 = HotkeySpec::single(LegacyKey::F8);
const HotkeySpec kRightShift = HotkeySpec::single(LegacyKey::RightShift);
const HotkeySpec kCtrlShiftA = chord("Ctrl+Shift+A", {Modifier::Ctrl, Modifier::Shift}, "KeyA");
const HotkeySpec kShiftA = chord("Shift+A", {Modifier::Shift}, "KeyA");
const HotkeySpec kCmdSpace = chord("Cmd+Space", {Modifier::Cmd}, "Space");
const HotkeySpec kAltF5 = chord("Alt+F5", {Modifier::Alt}, "F5");

// Script: "+Name" presses, "-Name" releases, "~" is a pointer event.
// Result: one "P"/"R" plus "q"/"e" per command sent, space separated.
std::string run_script(const HotkeySpec& quick, const std::optional<HotkeySpec>& enhanced, const std::string& script,
                       bool repeats_press = true) {
  // Declared before the state because the sink holds a reference to it.
  std::vector<std::string> sent;
  std::vector<HotkeyBinding> bindings{{HotkeyKind::Quick, quick}};
  // Quick goes in first, and this order shows in the result: with both bindings on F8, one press
  // gives "Pq Pe".
  if (enhanced) bindings.push_back({HotkeyKind::Enhanced, *enhanced});
  ListenerState state(
      [&](WorkerCommandKind kind, HotkeyKind which) {
        // A command kind that is neither press nor release becomes "?", so it breaks the
        // comparison instead of passing for a release.
        std::string s = kind == WorkerCommandKind::Press ? "P" : kind == WorkerCommandKind::Release ? "R" : "?";
        s += which == HotkeyKind::Quick ? "q" : "e";
        sent.push_back(s);
      },
      std::move(bindings));
  // Decides what a second press without a release means for a single key: "+F8 +F8 -F8" gives "Pq
  // Pq Rq" when true and "Pq Rq" when false.
  state.repeats_press = repeats_press;
  std::istringstream in(script);
  for (std::string tok; in >> tok;) {
    KeyEvent ev;
    if (tok == "~") {
      ev.type = KeyEventType::Other;
      ev.key = key("KeyA");  // ignored whatever it says
    } else {
      ev.type = tok[0] == '+' ? KeyEventType::Press : KeyEventType::Release;
      // "Unknown" is a word of the script language and is caught before key() would look it up as
      // a name.
      ev.key = tok.substr(1) == "Unknown" ? ListenerKey::unknown(200) : key(tok.substr(1));
    }
    on_key_event(state, ev);
  }
  std::string out;
  // The separator goes in only after the first command, so a script that sends nothing yields the
  // empty string its case expects.
  for (const auto& s : sent) out += (out.empty() ? "" : " ") + s;
  return out;
}

// An empty `enhanced` leaves the quick binding alone in the state. `sent` must be in the exact
// form run_script returns, since the two are compared as text.
struct ScriptCase {
  const char* name;
  HotkeySpec quick;
  std::optional<HotkeySpec> enhanced;
  const char* script;
  const char* sent;
};

}  // namespace

// A chord starts on a press of its main key while its modifiers are held, and ends once, on
// whichever goes first. In "+ControlLeft +ShiftLeft +KeyA -ShiftLeft -KeyA" the press of A sends
// Pq, the release of Shift sends Rq, and the release of A then finds no running chord and sends
// nothing.
TEST(ListenerBindings, EventScripts) {
  const ScriptCase cases[] = {
      {"single press and release", kF8, {}, "+F8 -F8", "Pq Rq"},
      {"single repeats every press", kF8, {}, "+F8 +F8 +F8 -F8", "Pq Pq Pq Rq"},
      {"single ignores other keys and pointer", kF8, {}, "+F9 -F9 ~ +Unknown -Unknown", ""},
      {"single on a modifier key", kRightShift, {}, "+ShiftLeft -ShiftLeft +ShiftRight -ShiftRight", "Pq Rq"},
      {"chord fires with modifiers held",
       kCtrlShiftA,
       {},
       "+ControlLeft +ShiftLeft +KeyA -KeyA -ShiftLeft -ControlLeft",
       "Pq Rq"},
      {"chord held main key repeats send nothing",
       kCtrlShiftA,
       {},
       "+ControlLeft +ShiftLeft +KeyA +KeyA +KeyA -KeyA",
       "Pq Rq"},
      {"chord ends on modifier release first",
       kCtrlShiftA,
       {},
       "+ControlLeft +ShiftLeft +KeyA -ShiftLeft -KeyA",
       "Pq Rq"},
      {"chord restarts on next main press after re-holding",
       kCtrlShiftA,
       {},
       "+ControlLeft +ShiftLeft +KeyA -ShiftLeft +ShiftLeft +KeyA -KeyA",
       "Pq Rq Pq Rq"},
      {"chord: re-holding modifier alone sends nothing",
       kCtrlShiftA,
       {},
       "+ControlLeft +ShiftLeft +KeyA -ShiftLeft +ShiftLeft",
       "Pq Rq"},
      {"chord: main key first does not fire", kCtrlShiftA, {}, "+KeyA +ControlLeft +ShiftLeft -KeyA", ""},
      {"chord: main key first fires on its next press",
       kCtrlShiftA,
       {},
       "+KeyA +ControlLeft +ShiftLeft +KeyA -KeyA",
       "Pq Rq"},
      {"chord: missing modifier", kCtrlShiftA, {}, "+ControlLeft +KeyA -KeyA", ""},
      {"chord: extra modifiers do not matter", kCtrlShiftA, {}, "+Alt +ControlRight +ShiftRight +KeyA -KeyA", "Pq Rq"},
      {"chord: either side satisfies",
       kShiftA,
       {},
       "+ShiftRight +KeyA -KeyA +ShiftLeft -ShiftRight +KeyA -KeyA",
       "Pq Rq Pq Rq"},
      {"chord: AltGr satisfies Alt", kAltF5, {}, "+AltGr +F5 -F5", "Pq Rq"},
      {"chord: right meta satisfies Cmd", kCmdSpace, {}, "+MetaRight +Space -Space", "Pq Rq"},
      {"chord: releasing one of two held shifts keeps it",
       kShiftA,
       {},
       "+ShiftLeft +ShiftRight +KeyA -ShiftLeft -KeyA",
       "Pq Rq"},
      {"chord: release of unrelated modifier keeps it",
       kCtrlShiftA,
       {},
       "+Alt +ControlLeft +ShiftLeft +KeyA -Alt -KeyA",
       "Pq Rq"},
      {"chord: modifier held before start counts as released", kShiftA, {}, "-ShiftLeft +KeyA", ""},
      {"chord: pointer events ignored", kShiftA, {}, "+ShiftLeft ~ +KeyA ~ -KeyA", "Pq Rq"},
      {"single and chord share a modifier", kRightShift, kShiftA, "+ShiftRight +KeyA -ShiftRight -KeyA", "Pq Pe Rq Re"},
      {"two bindings on one key, quick first", kF8, kF8, "+F8 -F8", "Pq Pe Rq Re"},
      {"enhanced chord beside quick single", kF8, kCtrlShiftA, "+F8 +ControlLeft +ShiftLeft +KeyA -F8 -KeyA",
       "Pq Pe Rq Re"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_script(c.quick, c.enhanced, c.script), c.sent) << c.name;
  }
}

// With repeats_press off, a single key must be released before it can press again: "+F8 +F8 +F8
// -F8 +F8 -F8" sends one Pq for the first three presses, then Rq, Pq and Rq. A release without a
// seen press still sends its Rq, which is why "-F8 +F8 +F8" gives "Rq Pq". Chords behave the same
// in both modes.
TEST(ListenerBindings, HeldKeyRepeatsAreNoTapsWhenTheyDoNotPress) {
  const ScriptCase cases[] = {
      {"held single presses once", kF8, {}, "+F8 +F8 +F8 -F8 +F8 -F8", "Pq Rq Pq Rq"},
      {"each binding on the key presses once", kF8, kF8, "+F8 +F8 -F8", "Pq Pe Rq Re"},
      {"another key between repeats", kF8, {}, "+F8 +F9 -F9 +F8 -F8", "Pq Rq"},
      {"held modifier single", kRightShift, {}, "+ShiftRight +ShiftRight -ShiftRight", "Pq Rq"},
      {"held before start counts once", kF8, {}, "-F8 +F8 +F8", "Rq Pq"},
      {"chord unchanged", kCtrlShiftA, {}, "+ControlLeft +ShiftLeft +KeyA +KeyA -KeyA", "Pq Rq"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_script(c.quick, c.enhanced, c.script, false), c.sent) << c.name;
  }
}

// The user's release of a modifier the injector had let go of never comes, so the tracked state
// can say held where the server's own state at the main key says not.
TEST(ListenerBindings, AChordStartsOnlyWhereTheServerHoldsItsModifiersToo) {
  struct Case {
    const char* name;
    // Without a value the tracked state decides alone. With one, the chord's modifiers must be
    // held in both, while extra ones such as Alt do no harm.
    std::optional<std::array<bool, 4>> server;  // Cmd, Ctrl, Alt, Shift
    const char* sent;
  };
  const Case cases[] = {
      {"server state unknown", std::nullopt, "Pq"},
      {"server holds both", std::array<bool, 4>{false, true, false, true}, "Pq"},
      {"server holds both and Alt", std::array<bool, 4>{false, true, true, true}, "Pq"},
      {"server lost Control", std::array<bool, 4>{false, false, false, true}, ""},
      {"server lost both", std::array<bool, 4>{}, ""},
  };
  for (const auto& c : cases) {
    std::string sent;
    ListenerState state(
        [&](WorkerCommandKind kind, HotkeyKind) { sent += kind == WorkerCommandKind::Press ? "Pq" : "Rq"; },
        {{HotkeyKind::Quick, kCtrlShiftA}});
    // The modifier presses carry no server state, so the tracked state says held in every case and
    // only the press of A below differs.
    for (const char* name : {"ControlLeft", "ShiftLeft"}) on_key_event(state, {KeyEventType::Press, key(name), 0, {}});
    on_key_event(state, {KeyEventType::Press, key("KeyA"), 0, c.server});
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

// A modifier is satisfied when at least one of its keys is held, on either side, and every
// modifier asked for needs its own. Left Meta with right Shift therefore fails Cmd+Alt for want of
// an Alt key, while an empty list passes whatever is held.
TEST(ListenerBindings, ModifiersSatisfied) {
  using N = ListenerKeyName;
  auto with = [](std::initializer_list<N> held) {
    ModifierState s{};
    // The state is indexed by the numeric value of the key name, so the enumerators used here must
    // lie within its size.
    for (N n : held) s[static_cast<size_t>(n)] = true;
    return s;
  };
  const struct {
    ModifierState state;
    std::vector<Modifier> mods;
    bool expected;
  } cases[] = {
      {with({}), {}, true},
      {with({N::ShiftLeft}), {}, true},
      {with({}), {Modifier::Ctrl}, false},
      {with({N::ControlRight}), {Modifier::Ctrl}, true},
      {with({N::MetaLeft, N::AltGr}), {Modifier::Cmd, Modifier::Alt}, true},
      {with({N::MetaLeft, N::ShiftRight}), {Modifier::Cmd, Modifier::Alt}, false},
      {with({N::Alt, N::ControlLeft, N::ShiftLeft, N::MetaRight}),
       {Modifier::Cmd, Modifier::Ctrl, Modifier::Alt, Modifier::Shift},
       true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(modifiers_satisfied(cases[i].state, cases[i].mods), cases[i].expected) << "case " << i;
  }
}

// The right-hand legacy keys map to one side only, which is why a binding on right Shift ignores
// left Shift in the scripts above. Right Alt goes by the name AltGr.
TEST(ListenerBindings, LegacyKeysMapToListenerKeys) {
  const struct {
    LegacyKey legacy;
    const char* listener;
  } cases[] = {
      {LegacyKey::F1, "F1"},
      {LegacyKey::F8, "F8"},
      {LegacyKey::F12, "F12"},
      {LegacyKey::RightShift, "ShiftRight"},
      {LegacyKey::RightControl, "ControlRight"},
      {LegacyKey::RightAlt, "AltGr"},
      {LegacyKey::RightMeta, "MetaRight"},
      {LegacyKey::CapsLock, "CapsLock"},
      {LegacyKey::ScrollLock, "ScrollLock"},
  };
  // Comparing debug names rather than keys makes a failure print both in readable form.
  for (const auto& c : cases) EXPECT_EQ(debug_name(listener_key_for(c.legacy)), c.listener);
}
