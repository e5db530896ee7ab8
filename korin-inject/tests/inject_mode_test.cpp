/*
 * Pins down, in two tables, which spellings parse to an InjectMode and which number and names each
 * mode carries. The first table drives the parser alone, with std::nullopt for a refused spelling.
 * The second starts from a mode, checks its number and both names, and feeds the canonical name
 * back to the parser, so the two directions cannot drift apart.
 */
#include "korin/inject/inject_mode.hpp"

#include <gtest/gtest.h>

namespace korin::inject {
namespace {

TEST(ParseInjectMode, SpellingsTable) {
  struct Case {
    std::string_view text;
    std::optional<InjectMode> mode;
  };
  // The underscore is accepted in Clipboard_Only but refused in clipboard_paste, so the spellings
  // are separate entries and not one rule that swaps separators.
  const Case cases[] = {
      {"keystroke", InjectMode::Keystroke},
      {"KEYSTROKE", InjectMode::Keystroke},
      {"clipboard", InjectMode::ClipboardPaste},
      {"Paste", InjectMode::ClipboardPaste},
      {"clipboard-paste", InjectMode::ClipboardPaste},
      {"clipboard-only", InjectMode::ClipboardOnly},
      {"Clipboard-Only", InjectMode::ClipboardOnly},
      {"Clipboard_Only", InjectMode::ClipboardOnly},
      {"copy", InjectMode::ClipboardOnly},
      {"accessibility", InjectMode::Accessibility},
      {"AX", InjectMode::Accessibility},
      // refusals: nothing is trimmed, no other separators, no near-names
      {"", std::nullopt},
      {" keystroke", std::nullopt},
      {"keystroke ", std::nullopt},
      {"clipboard_paste", std::nullopt},
      {"type", std::nullopt},
      {"keystrokes", std::nullopt},
      // only A-Z fold: a Kelvin sign or dotted capital I is not a letter of these names
      {"\xE2\x84\xAA"
       "eystroke",
       std::nullopt},
      {"\xC4\xB0"
       "nject",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_inject_mode(c.text), c.mode) << "text: \"" << c.text << '"';
  }
}

TEST(InjectModeNames, CanonicalAndDebugNamesRoundTrip) {
  struct Case {
    InjectMode mode;
    int code;
    std::string_view canonical;
    std::string_view debug;
  };
  // The numbers are part of the check: reordering the enumerators fails here. ClipboardPaste has
  // several accepted spellings but is written as clipboard, so the round trip starts from the
  // mode, not from a text.
  const Case cases[] = {
      {InjectMode::Keystroke, 0, "keystroke", "Keystroke"},
      {InjectMode::ClipboardPaste, 1, "clipboard", "ClipboardPaste"},
      {InjectMode::ClipboardOnly, 2, "clipboard-only", "ClipboardOnly"},
      {InjectMode::Accessibility, 3, "accessibility", "Accessibility"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.mode), c.code);
    EXPECT_EQ(canonical_name(c.mode), c.canonical);
    EXPECT_EQ(debug_name(c.mode), c.debug);
    EXPECT_EQ(parse_inject_mode(canonical_name(c.mode)), c.mode);
  }
}

}  // namespace
}  // namespace korin::inject
