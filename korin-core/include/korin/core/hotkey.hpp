// The text grammar of hotkeys and its canonical form.
//
// Canonical text is either a legacy single-key name ("f8", "right-shift", ...) or zero or
// more modifiers in the order Cmd, Ctrl, Alt, Shift, each followed by "+", then one key
// name ("F5", "A", "7", "Up", "Enter", ...). A lone F1 … F12 is written as its legacy name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korin/core/keys.hpp"

namespace korin {

// Why a text is not a hotkey.
enum class HotkeyErrorKind : std::uint8_t { Empty = 0, MissingKey = 1, UnknownModifier = 2, UnknownKey = 3 };

struct HotkeyError {
  HotkeyErrorKind kind = HotkeyErrorKind::Empty;
  std::string payload;  // empty for Empty

  static HotkeyError empty() { return {HotkeyErrorKind::Empty, {}}; }
  static HotkeyError missing_key(std::string input) { return {HotkeyErrorKind::MissingKey, std::move(input)}; }
  static HotkeyError unknown_modifier(std::string part) { return {HotkeyErrorKind::UnknownModifier, std::move(part)}; }
  static HotkeyError unknown_key(std::string part) { return {HotkeyErrorKind::UnknownKey, std::move(part)}; }

  // The user-facing text, e.g. "Unknown key `x` in hotkey — try F1-F12, a letter, or a named key."
  std::string text() const;

  bool operator==(const HotkeyError&) const = default;
};

// Free text to canonical hotkey text. Applying it to its own output gives the same text.
std::expected<std::string, HotkeyError> parse_hotkey(std::string_view text);

struct ChordParts {
  std::vector<Modifier> modifiers;  // as they appear, repeats removed
  std::string key;                  // canonical main-key name
  bool operator==(const ChordParts&) const = default;
};

// Splits a hotkey that is not a legacy name into modifiers and main key; none for invalid
// text and for legacy names.
std::optional<ChordParts> parse_chord(std::string_view text);

// "F1" … "F12" (upper-case F only) to "f1" … "f12"; none for anything else.
std::optional<std::string> legacy_function_key(std::string_view key);

}  // namespace korin
