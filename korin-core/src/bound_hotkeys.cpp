/*
 * Turns hotkey values into text, and labels back into values. Each kind has a capitalised name for
 * debug text and a lower-case label; hotkey_kind_from_label accepts exactly those labels, so
 * "Quick" gives no value and a changed label must change in both places.
 */
#include "korin/core/bound_hotkeys.hpp"

#include <fmt/format.h>

namespace korin {

namespace {

// A backslash goes before each quote or backslash, so a"b becomes "a\"b" and the text cannot end
// its own quotes early.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string_view debug_name(HotkeyKind kind) { return kind == HotkeyKind::Quick ? "Quick" : "Enhanced"; }
std::string_view label(HotkeyKind kind) { return kind == HotkeyKind::Quick ? "quick" : "enhanced"; }

std::optional<HotkeyKind> hotkey_kind_from_label(std::string_view text) {
  if (text == "quick") return HotkeyKind::Quick;
  if (text == "enhanced") return HotkeyKind::Enhanced;
  return std::nullopt;
}

std::string fmt_hotkey_spec(const HotkeySpec& spec) {
  if (const auto* single = spec.as_single()) return fmt::format("Single({})", debug_name(*single));
  // as_single() gave null, so the spec is taken to hold a chord.
  const Chord& chord = *spec.as_chord();
  std::string out = "Chord(Chord { canonical: ";
  append_quoted(out, chord.canonical);
  out += ", modifiers: [";
  for (std::size_t i = 0; i < chord.modifiers.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_name(chord.modifiers[i]);
  }
  out += "], main_key: ";
  out += debug_name(chord.main_key);
  out += " })";
  return out;
}

std::string hotkey_label(const HotkeySpec& spec) {
  if (const auto* single = spec.as_single()) return std::string(debug_name(*single));
  return spec.as_chord()->canonical;
}

}  // namespace korin
