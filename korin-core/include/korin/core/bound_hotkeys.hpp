// A bound hotkey, and which of the two dictation hotkeys a press belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korin/core/keys.hpp"

namespace korin {

// ---- Hotkey kinds ----------------------------------------------------------------------

enum class HotkeyKind : std::uint8_t { Quick = 0, Enhanced = 1 };

// "Quick" / "Enhanced": progress lines and log fields.
std::string_view debug_name(HotkeyKind kind);
// "quick" / "enhanced": timing lines, telemetry, control socket.
std::string_view label(HotkeyKind kind);
// Inverse of label(); case-sensitive.
std::optional<HotkeyKind> hotkey_kind_from_label(std::string_view text);

// ---- Bound hotkeys ---------------------------------------------------------------------

struct Chord {
  std::string canonical;
  std::vector<Modifier> modifiers;  // canonical order, no repeats
  ListenerKey main_key;
  bool operator==(const Chord&) const = default;
};

struct HotkeySpec {
  std::variant<LegacyKey, Chord> value;

  static HotkeySpec single(LegacyKey key) { return {key}; }
  static HotkeySpec chord(Chord chord) { return {std::move(chord)}; }

  const LegacyKey* as_single() const { return std::get_if<LegacyKey>(&value); }
  const Chord* as_chord() const { return std::get_if<Chord>(&value); }
  bool operator==(const HotkeySpec&) const = default;
};

// Diagnostic form: Single(F8) or Chord(Chord { canonical: "Ctrl+A", modifiers: [Ctrl], main_key: KeyA }).
std::string fmt_hotkey_spec(const HotkeySpec& spec);
// Short form kept in live settings: the canonical text of a chord, the key name ("F8") of a single.
std::string hotkey_label(const HotkeySpec& spec);

}  // namespace korin
