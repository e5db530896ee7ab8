/*
 * Pins the exact text that errors, hotkeys, listener keys and polish outcomes turn into, the
 * lookups that turn names back into values, and the arithmetic of transcript durations. Several
 * tests cast an index to an enum and compare the result with a local table, so they fix the
 * enumerators' order as well as their spelling. A lookup answers std::nullopt for text it doesn't
 * know, which the near misses check. The tests share no state and need no particular order.
 */
#include <gtest/gtest.h>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/keys.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/transcript.hpp"

namespace korin {
namespace {

// The kind supplies only the leading word; the two arguments fill the same template for all four.
// An empty message keeps the colon and the blank after it, so the `send_cmd` text ends in a space.
TEST(PipelineErrorText, OneTemplatePerKind) {
  EXPECT_EQ(PipelineError::audio("device_not_found", "no mic").text(),
            "audio error in `device_not_found`: no mic");
  EXPECT_EQ(PipelineError::stt("model_missing", "gone").text(), "stt error in `model_missing`: gone");
  EXPECT_EQ(PipelineError::polish("resolve_system", "x").text(), "polish error in `resolve_system`: x");
  EXPECT_EQ(PipelineError::inject("send_cmd", "").text(), "inject error in `send_cmd`: ");
}

TEST(PrintedNames, InDiscriminantOrder) {
  EXPECT_EQ(debug_name(HotkeyKind::Quick), "Quick");
  EXPECT_EQ(debug_name(HotkeyKind::Enhanced), "Enhanced");
  EXPECT_EQ(label(HotkeyKind::Quick), "quick");
  EXPECT_EQ(label(HotkeyKind::Enhanced), "enhanced");
  EXPECT_EQ(hotkey_kind_from_label("enhanced"), HotkeyKind::Enhanced);
  // The lookup takes the label and minds its case: `Quick` is the debug name, not the label, so it
  // finds nothing.
  EXPECT_EQ(hotkey_kind_from_label("Quick"), std::nullopt);

  const char* modifiers[] = {"Cmd", "Ctrl", "Alt", "Shift"};
  // The index stands for the discriminant, so reordering Modifier fails here even if each
  // enumerator still prints its own name.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(debug_name(static_cast<Modifier>(i)), modifiers[i]);

  const char* names[] = {"F1",         "F2",           "F3",       "F4",        "F5",       "F6",
                         "F7",         "F8",           "F9",       "F10",       "F11",      "F12",
                         "RightShift", "RightControl", "RightAlt", "RightMeta", "CapsLock", "ScrollLock"};
  const char* spellings[] = {
      "f1",        "f2",         "f3",        "f4",         "f5",  "f6",          "f7",
      "f8",        "f9",         "f10",       "f11",        "f12", "right-shift", "right-control",
      "right-alt", "right-meta", "caps-lock", "scroll-lock"};
  // Both tables are read by position up to kLegacyKeyCount, so a new key needs an entry in each,
  // at the place of its discriminant. The last check parses the spelling back, which would catch
  // two keys sharing one.
  for (std::size_t i = 0; i < kLegacyKeyCount; ++i) {
    auto key = static_cast<LegacyKey>(i);
    EXPECT_EQ(debug_name(key), names[i]);
    EXPECT_EQ(legacy_spelling(key), spellings[i]);
    EXPECT_EQ(parse_legacy_key(spellings[i]), key);
  }
}

TEST(ParseLegacyKey, LowerCasesButDoesNotTrim) {
  EXPECT_EQ(parse_legacy_key("CAPS-LOCK"), LegacyKey::CapsLock);
  EXPECT_EQ(parse_legacy_key("F8"), LegacyKey::F8);
  // Blanks count, so " f8" and "f8 " don't match. Hyphens count too: `RightShift` lower-cases to
  // `rightshift`, which is not `right-shift`.
  for (const char* none : {"", " f8", "f8 ", "f13", "capslock", "RightShift"}) {
    EXPECT_EQ(parse_legacy_key(none), std::nullopt) << none;
  }
}

TEST(ListenerKeys, PrintAndResolveCanonicalKeyNames) {
  struct Case {
    const char* canonical;
    const char* listener;
  } cases[] = {{"A", "KeyA"},
               {"Z", "KeyZ"},
               {"0", "Num0"},
               {"9", "Num9"},
               {"F1", "F1"},
               {"F12", "F12"},
               {"Up", "UpArrow"},
               {"Right", "RightArrow"},
               {"Enter", "Return"},
               {"Space", "Space"},
               {"PageDown", "PageDown"},
               {"Backspace", "Backspace"},
               {"Escape", "Escape"}};
  // Canonical and listener names are two vocabularies that agree only in part: `Enter` becomes
  // `Return`, while `Space` stays as it is. The printed listener name must also resolve to the
  // same key again.
  for (const auto& c : cases) {
    auto key = listener_key_for_canonical(c.canonical);
    ASSERT_TRUE(key.has_value()) << c.canonical;
    EXPECT_EQ(debug_name(*key), c.listener);
    EXPECT_EQ(listener_key_from_name(c.listener), key);
  }
  // `Return` is a listener name and `right-shift` a legacy spelling, so neither works as a
  // canonical name. Letters must be upper case here, unlike in parse_legacy_key.
  for (const char* none : {"F13", "F24", "a", "Return", "right-shift", ""}) {
    EXPECT_EQ(listener_key_for_canonical(none), std::nullopt) << none;
  }
  EXPECT_EQ(debug_name(ListenerKey::named(ListenerKeyName::AltGr)), "AltGr");
  EXPECT_EQ(debug_name(ListenerKey::unknown(118)), "Unknown(118)");
  // An unknown key prints with its code, as in `Unknown(118)`; the bare word has no code to build
  // a key from.
  EXPECT_EQ(listener_key_from_name("Unknown"), std::nullopt);
}

TEST(HotkeySpecText, DiagnosticFormAndLabel) {
  const auto f8 = HotkeySpec::single(LegacyKey::F8);
  EXPECT_EQ(fmt_hotkey_spec(f8), "Single(F8)");
  EXPECT_EQ(hotkey_label(f8), "F8");
  EXPECT_EQ(fmt_hotkey_spec(HotkeySpec::single(LegacyKey::F12)), "Single(F12)");
  EXPECT_EQ(hotkey_label(HotkeySpec::single(LegacyKey::RightShift)), "RightShift");

  const auto chord =
      HotkeySpec::chord({"Ctrl+Shift+A", {Modifier::Ctrl, Modifier::Shift}, ListenerKey::named(ListenerKeyName::KeyA)});
  EXPECT_EQ(fmt_hotkey_spec(chord),
            R"(Chord(Chord { canonical: "Ctrl+Shift+A", modifiers: [Ctrl, Shift], main_key: KeyA }))");
  EXPECT_EQ(hotkey_label(chord), "Ctrl+Shift+A");

  // Quotes and backslashes in the canonical text are escaped in the diagnostic form.
  const auto odd = HotkeySpec::chord({"a\"b\\", {Modifier::Cmd}, ListenerKey::unknown(7)});
  EXPECT_EQ(fmt_hotkey_spec(odd), R"(Chord(Chord { canonical: "a\"b\\", modifiers: [Cmd], main_key: Unknown(7) }))");
}

TEST(PolishOutcomeNames, RoundTripOnTheWire) {
  const char* names[] = {"polished", "fallback-confabulation", "fallback-timeout"};
  for (int i = 0; i < 3; ++i) {
    auto outcome = static_cast<PolishOutcome>(i);
    EXPECT_EQ(wire_name(outcome), names[i]);
    EXPECT_EQ(polish_outcome_from_wire(names[i]), outcome);
  }
  EXPECT_EQ(polish_outcome_from_wire("Polished"), std::nullopt);
}

// At 16,000 samples a second one sample lasts 62,500 ns. So 24,000 samples make 1 s and
// 500,000,000 ns, which as_millis joins into 1500.
TEST(TranscriptDurationValue, FromSamplesAndNanos) {
  EXPECT_EQ(TranscriptDuration::from_samples_16k(16000), (TranscriptDuration{1, 0}));
  EXPECT_EQ(TranscriptDuration::from_samples_16k(24000), (TranscriptDuration{1, 500'000'000}));
  EXPECT_EQ(TranscriptDuration::from_samples_16k(1), (TranscriptDuration{0, 62'500}));
  EXPECT_EQ(TranscriptDuration::from_nanos(2'000'000'001), (TranscriptDuration{2, 1}));
  EXPECT_EQ(TranscriptDuration::from_samples_16k(24000).as_millis(), 1500u);
}

}  // namespace
}  // namespace korin
