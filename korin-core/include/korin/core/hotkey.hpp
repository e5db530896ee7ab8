// The text grammar of hotkeys and its canonical form.
//
// Canonical text is either a legacy single-key name ("f8", "right-shift", ...) or zero or
// more modifiers in the order Cmd, Ctrl, Alt, Shift, each followed by "+", then one key
// name ("F5", "A", "7", "Up", "Enter", ...). A lone F1 … F12 is written as its legacy name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/records.hpp"

namespace korin {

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
