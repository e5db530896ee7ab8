/*
 * Checks `parse_hotkey`, which turns typed text into one canonical form or an error, along with
 * `parse_chord` and `legacy_function_key`. Canonical text has two styles: lower-case legacy names
 * such as `f8` and `right-shift`, and chords such as `Ctrl+Shift+A`. The parameterised suites run
 * one body over a table, so each row is a test of its own, and a new case needs only a new row.
 * `parse_chord` gives parts for the chord style alone, so the tables have to agree on which style
 * a text takes.
 */
#include "korin/core/hotkey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korin {
namespace {

struct CanonicalCase {
  std::string input;
  std::string canonical;
};

// Adds nothing to the base class; it gives the suite its name and the body access to its row.
class ParseHotkeyCanonical : public testing::TestWithParam<CanonicalCase> {};

TEST_P(ParseHotkeyCanonical, GivesCanonicalTextWhichIsAFixedPoint) {
  const auto& c = GetParam();
  auto parsed = parse_hotkey(c.input);
  // This must be an ASSERT, because the lines below read the value, which exists only on success.
  ASSERT_TRUE(parsed.has_value()) << "input `" << c.input << "`: " << parsed.error().text();
  EXPECT_EQ(*parsed, c.canonical);
  // Parsing the canonical text again must change nothing: `f05` gives `f5`, and `f5` has to give
  // `f5` once more. Stored text can therefore go through the parser repeatedly.
  auto again = parse_hotkey(*parsed);
  ASSERT_TRUE(again.has_value()) << c.canonical;
  EXPECT_EQ(*again, c.canonical);
}

// F1 to F12 alone give the lower-case legacy name, while F13 and above, or a function key with a
// modifier, give the chord style: `f05` becomes `f5`, `ctrl+f05` becomes `Ctrl+F5` and `f24`
// becomes `F24`. Modifiers come out in the order Cmd, Ctrl, Alt, Shift whatever order was typed,
// and repeats or aliases fold into one, so `win+super+space` gives `Cmd+Space`. A single modifier
// with no key, even when repeated, stands for the right-hand key, as `ctrl+ctrl` does for
// `right-control`.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseHotkeyCanonical,
    testing::Values(
        // legacy names, any case, surrounding space; not split
        CanonicalCase{"f8", "f8"}, CanonicalCase{"F8", "f8"}, CanonicalCase{"  f8  ", "f8"},
        CanonicalCase{"CAPS-LOCK", "caps-lock"}, CanonicalCase{"Right-Shift", "right-shift"},
        CanonicalCase{"scroll-lock", "scroll-lock"}, CanonicalCase{"F12", "f12"},
        CanonicalCase{"\u3000f1\u00a0", "f1"},  // Unicode white space is trimmed too
        // bare modifiers become legacy names
        CanonicalCase{"shift", "right-shift"}, CanonicalCase{"ctrl", "right-control"},
        CanonicalCase{"ctrl+ctrl", "right-control"}, CanonicalCase{"super", "right-meta"},
        CanonicalCase{"Option", "right-alt"},
        // spaces around separators, modifier order, alias folding
        CanonicalCase{"ctrl + shift + a", "Ctrl+Shift+A"}, CanonicalCase{"shift+ctrl+a", "Ctrl+Shift+A"},
        CanonicalCase{"ctrl+control+a", "Ctrl+A"}, CanonicalCase{"win+super+space", "Cmd+Space"},
        CanonicalCase{"shift+alt+ctrl+cmd+z", "Cmd+Ctrl+Alt+Shift+Z"}, CanonicalCase{"Meta+Logo+x", "Cmd+X"},
        CanonicalCase{"COMMAND+windows+opt+1", "Cmd+Alt+1"},
        // function keys
        CanonicalCase{"ctrl+f05", "Ctrl+F5"}, CanonicalCase{"f05", "f5"}, CanonicalCase{"F13", "F13"},
        CanonicalCase{"f24", "F24"}, CanonicalCase{"alt+F24", "Alt+F24"}, CanonicalCase{"cmd+f5", "Cmd+F5"},
        CanonicalCase{"f", "F"}, CanonicalCase{"ctrl+f", "Ctrl+F"},
        // single characters, lone keys
        CanonicalCase{"a", "A"}, CanonicalCase{"7", "7"}, CanonicalCase{"Z", "Z"},
        // named keys and their aliases
        CanonicalCase{"ctrl+delete", "Ctrl+Backspace"}, CanonicalCase{"ctrl+backspace", "Ctrl+Backspace"},
        CanonicalCase{"alt+return", "Alt+Enter"}, CanonicalCase{"alt+enter", "Alt+Enter"},
        CanonicalCase{"ctrl+ArrowUp", "Ctrl+Up"}, CanonicalCase{"ctrl+down", "Ctrl+Down"},
        CanonicalCase{"ctrl+arrowleft", "Ctrl+Left"}, CanonicalCase{"ctrl+RIGHT", "Ctrl+Right"},
        CanonicalCase{"ctrl+pgup", "Ctrl+PageUp"}, CanonicalCase{"ctrl+PageDown", "Ctrl+PageDown"},
        CanonicalCase{"ctrl+pgdn", "Ctrl+PageDown"}, CanonicalCase{"ctrl+esc", "Ctrl+Escape"},
        CanonicalCase{"shift+spacebar", "Shift+Space"}, CanonicalCase{"tab", "Tab"},
        CanonicalCase{"ctrl+end", "Ctrl+End"}, CanonicalCase{"ctrl+home", "Ctrl+Home"}));

// The text quoted in an error is trimmed but keeps the typed case: ` a+ ` is reported as `a+`, and
// `ctrl+SHIFT` as it stands. Surplus main keys are the exception, being joined in upper case.
struct ErrorCase {
  std::string input;
  HotkeyError error;
  std::string display;
};

class ParseHotkeyErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseHotkeyErrors, ReportsKindPayloadAndText) {
  const auto& c = GetParam();
  auto parsed = parse_hotkey(c.input);
  // On unexpected success the parsed text goes into the message; the lines below need the error,
  // so the test must stop here.
  ASSERT_FALSE(parsed.has_value()) << "input `" << c.input << "` gave " << *parsed;
  EXPECT_EQ(parsed.error(), c.error);
  // The wording is compared apart from the error value, so a changed message fails even where the
  // value still matches.
  EXPECT_EQ(parsed.error().text(), c.display);
}

// The rows fix which error wins. `hyper+ +x` has an unknown modifier too, but the empty part is
// reported; in `foo+fn` the first bad part is named. Two different modifiers without a key are an
// error, although one repeated is not. Main keys do not fold as modifiers do, so `a+a` fails as
// `A+A`. The number in `f4294967297` is 2^32 + 1, which would wrap to 1 in 32 bits and pass for
// F1, so the row guards the range check against overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseHotkeyErrors,
    testing::Values(ErrorCase{"", HotkeyError::empty(), "Hotkey is empty — press a key combination to set one."},
                    ErrorCase{" \t\n ", HotkeyError::empty(), "Hotkey is empty — press a key combination to set one."},
                    ErrorCase{"ctrl+SHIFT", HotkeyError::missing_key("ctrl+SHIFT"),
                              "Hotkey needs a key — `ctrl+SHIFT` only has modifiers without a main key."},
                    ErrorCase{" a+ ", HotkeyError::missing_key("a+"),
                              "Hotkey needs a key — `a+` only has modifiers without a main key."},
                    ErrorCase{"+a", HotkeyError::missing_key("+a"),
                              "Hotkey needs a key — `+a` only has modifiers without a main key."},
                    ErrorCase{"ctrl++a", HotkeyError::missing_key("ctrl++a"),
                              "Hotkey needs a key — `ctrl++a` only has modifiers without a main key."},
                    ErrorCase{"+", HotkeyError::missing_key("+"),
                              "Hotkey needs a key — `+` only has modifiers without a main key."},
                    // an empty part wins over an invalid one anywhere in the text
                    ErrorCase{"hyper+ +x", HotkeyError::missing_key("hyper+ +x"),
                              "Hotkey needs a key — `hyper+ +x` only has modifiers without a main key."},
                    ErrorCase{"ctrl+Hyper", HotkeyError::unknown_modifier("Hyper"),
                              "Unknown modifier `Hyper` in hotkey — use Cmd, Ctrl, Alt, or Shift."},
                    ErrorCase{"fn", HotkeyError::unknown_modifier("fn"),
                              "Unknown modifier `fn` in hotkey — use Cmd, Ctrl, Alt, or Shift."},
                    ErrorCase{"ctrl+ RShift ", HotkeyError::unknown_modifier("RShift"),
                              "Unknown modifier `RShift` in hotkey — use Cmd, Ctrl, Alt, or Shift."},
                    ErrorCase{"ctrl+CapsLock", HotkeyError::unknown_key("CapsLock"),
                              "Unknown key `CapsLock` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"foo+fn", HotkeyError::unknown_key("foo"),
                              "Unknown key `foo` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"shift+right-shift", HotkeyError::unknown_key("right-shift"),
                              "Unknown key `right-shift` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"a+b", HotkeyError::unknown_key("A+B"),
                              "Unknown key `A+B` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"ctrl+a+b", HotkeyError::unknown_key("A+B"),
                              "Unknown key `A+B` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"a+a", HotkeyError::unknown_key("A+A"),
                              "Unknown key `A+A` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"f0", HotkeyError::unknown_key("f0"),
                              "Unknown key `f0` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"ctrl+f25", HotkeyError::unknown_key("f25"),
                              "Unknown key `f25` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"ctrl+f4294967297", HotkeyError::unknown_key("f4294967297"),
                              "Unknown key `f4294967297` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"ctrl+f-1", HotkeyError::unknown_key("f-1"),
                              "Unknown key `f-1` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"ctrl+é", HotkeyError::unknown_key("é"),
                              "Unknown key `é` in hotkey — try F1-F12, a letter, or a named key."},
                    ErrorCase{"ctrl+shift+a b", HotkeyError::unknown_key("a b"),
                              "Unknown key `a b` in hotkey — try F1-F12, a letter, or a named key."}));

// `parts` is empty when the text is no chord, whether it is a legacy name or does not parse at
// all.
struct ChordCase {
  std::string input;
  std::optional<ChordParts> parts;
};

class ParseChord : public testing::TestWithParam<ChordCase> {};

// Comparing whole optionals covers both outcomes, with and without parts, in one expectation.
TEST_P(ParseChord, SplitsCanonicalChords) { EXPECT_EQ(parse_chord(GetParam().input), GetParam().parts); }

// `shift` gives no parts because alone it stands for the legacy key `right-shift`, whereas `a+b`
// and `ctrl+shift` are not valid hotkeys. The input need not be canonical: `shift+cmd+f5` gives
// Cmd before Shift and the key `F5`, and `ctrl+delete` gives `Backspace`. A lone `A` or `F13` is a
// chord with an empty list of modifiers.
INSTANTIATE_TEST_SUITE_P(Table, ParseChord,
                         testing::Values(ChordCase{"f8", std::nullopt}, ChordCase{"right-alt", std::nullopt},
                                         ChordCase{"shift", std::nullopt}, ChordCase{"", std::nullopt},
                                         ChordCase{"a+b", std::nullopt}, ChordCase{"ctrl+shift", std::nullopt},
                                         ChordCase{"A", ChordParts{{}, "A"}}, ChordCase{"F13", ChordParts{{}, "F13"}},
                                         ChordCase{"Ctrl+Shift+A", ChordParts{{Modifier::Ctrl, Modifier::Shift}, "A"}},
                                         ChordCase{"shift+cmd+f5", ChordParts{{Modifier::Cmd, Modifier::Shift}, "F5"}},
                                         ChordCase{"ctrl+delete", ChordParts{{Modifier::Ctrl}, "Backspace"}}));

// The match is exact, unlike in `parse_hotkey`: `F01` is refused for its leading zero although
// `f05` parses there, and `f8` is refused because it is already lower case. `F13` has no legacy
// name, so it stays a chord key.
TEST(LegacyFunctionKey, MapsOnlyUpperCaseF1ToF12) {
  EXPECT_EQ(legacy_function_key("F1"), "f1");
  EXPECT_EQ(legacy_function_key("F12"), "f12");
  for (const char* none : {"f8", "F13", "F0", "F01", "F", "", "Fx", "A"}) {
    EXPECT_EQ(legacy_function_key(none), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace korin
