/*
 * Translates hotkey records between enum values and their text forms: debug names, lower-case
 * labels, legacy spellings, listener key names and error messages. Most conversions index a
 * constant table by enum value and go back by searching that table, so table order and enum order
 * must agree. listener_key_for_canonical bridges the two key enums, and fmt_hotkey_spec composes
 * the smaller formatters into one debug string. Parsers report unmatched text as nullopt.
 */
#include "korin/core/records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korin/core/text.hpp"

namespace korin {

namespace {

// Indexed by LegacyKey, in step with kLegacySpellings. F1 to F12 must stay first and consecutive,
// because listener_key_for_canonical uses their index as an offset.
constexpr std::array<std::string_view, kLegacyKeyCount> kLegacyNames = {
    "F1",  "F2",  "F3",  "F4",         "F5",           "F6",       "F7",        "F8",       "F9",
    "F10", "F11", "F12", "RightShift", "RightControl", "RightAlt", "RightMeta", "CapsLock", "ScrollLock",
};

// Spellings are lower case because parse_legacy_key lowers its input before searching; an entry
// with a capital could never match.
constexpr std::array<std::string_view, kLegacyKeyCount> kLegacySpellings = {
    "f1",        "f2",         "f3",        "f4",          "f5",  "f6",          "f7",
    "f8",        "f9",         "f10",       "f11",         "f12", "right-shift", "right-control",
    "right-alt", "right-meta", "caps-lock", "scroll-lock",
};

// Indexed by ListenerKeyName and sized by Unknown, which therefore has to be the last enumerator
// and has no entry here. Adding a key means inserting its name at the same position in both lists.
constexpr std::array<std::string_view, static_cast<std::size_t>(ListenerKeyName::Unknown)> kListenerNames = {
    "MetaLeft", "MetaRight", "ControlLeft", "ControlRight", "Alt",     "AltGr",     "ShiftLeft", "ShiftRight", "F1",
    "F2",       "F3",        "F4",          "F5",           "F6",      "F7",        "F8",        "F9",         "F10",
    "F11",      "F12",       "CapsLock",    "ScrollLock",   "KeyA",    "KeyB",      "KeyC",      "KeyD",       "KeyE",
    "KeyF",     "KeyG",      "KeyH",        "KeyI",         "KeyJ",    "KeyK",      "KeyL",      "KeyM",       "KeyN",
    "KeyO",     "KeyP",      "KeyQ",        "KeyR",         "KeyS",    "KeyT",      "KeyU",      "KeyV",       "KeyW",
    "KeyX",     "KeyY",      "KeyZ",        "Num0",         "Num1",    "Num2",      "Num3",      "Num4",       "Num5",
    "Num6",     "Num7",      "Num8",        "Num9",         "UpArrow", "DownArrow", "LeftArrow", "RightArrow", "Tab",
    "End",      "Home",      "Space",       "Return",       "Escape",  "PageUp",    "PageDown",  "Backspace",
};

// Works only inside a run of consecutive enumerators: F1 with offset 4 gives F5. Callers bound the
// offset, nothing is checked here.
ListenerKey offset_key(ListenerKeyName first, int offset) {
  return ListenerKey::named(static_cast<ListenerKeyName>(static_cast<int>(first) + offset));
}

// Escapes only quotes and backslashes, so a"b comes out as "a\"b"; other characters, line breaks
// included, pass unchanged.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string fmt_hotkey_error(const HotkeyError& error) {
  switch (error.kind) {
    case HotkeyErrorKind::Empty:
      return "Hotkey is empty — press a key combination to set one.";
    case HotkeyErrorKind::MissingKey:
      return fmt::format("Hotkey needs a key — `{}` only has modifiers without a main key.", error.payload);
    case HotkeyErrorKind::UnknownModifier:
      return fmt::format("Unknown modifier `{}` in hotkey — use Cmd, Ctrl, Alt, or Shift.", error.payload);
    case HotkeyErrorKind::UnknownKey:
      return fmt::format("Unknown key `{}` in hotkey — try F1-F12, a letter, or a named key.", error.payload);
  }
  // Reached only for a kind outside the enumerators handled above.
  return {};
}

std::string_view debug_name(HotkeyKind kind) { return kind == HotkeyKind::Quick ? "Quick" : "Enhanced"; }
std::string_view label(HotkeyKind kind) { return kind == HotkeyKind::Quick ? "quick" : "enhanced"; }

// Inverse of label(), matched exactly: "quick" parses, while the debug name "Quick" gives nullopt.
std::optional<HotkeyKind> hotkey_kind_from_label(std::string_view text) {
  if (text == "quick") return HotkeyKind::Quick;
  if (text == "enhanced") return HotkeyKind::Enhanced;
  return std::nullopt;
}

std::string_view debug_name(Modifier modifier) {
  static constexpr std::string_view kNames[] = {"Cmd", "Ctrl", "Alt", "Shift"};
  return kNames[static_cast<std::size_t>(modifier)];
}

std::string_view debug_name(LegacyKey key) { return kLegacyNames[static_cast<std::size_t>(key)]; }
std::string_view legacy_spelling(LegacyKey key) { return kLegacySpellings[static_cast<std::size_t>(key)]; }

// Case-insensitive for ASCII: "Right-Shift" is lowered, found at index 12 and cast to the key with
// that value.
std::optional<LegacyKey> parse_legacy_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string lower = ascii_lower(text);
  auto it = std::ranges::find(kLegacySpellings, lower);
  if (it == kLegacySpellings.end()) return std::nullopt;
  return static_cast<LegacyKey>(it - kLegacySpellings.begin());
}

std::string debug_name(const ListenerKey& key) {
  // Unknown must be handled before the table lookup, since its value is one past the last entry.
  // The raw code keeps different unknown keys apart.
  if (key.name == ListenerKeyName::Unknown) return fmt::format("Unknown({})", key.raw);
  return std::string(kListenerNames[static_cast<std::size_t>(key.name)]);
}

// Exact, case-sensitive search. "Unknown(…)" text from debug_name does not convert back.
std::optional<ListenerKey> listener_key_from_name(std::string_view name) {
  auto it = std::ranges::find(kListenerNames, name);
  if (it == kListenerNames.end()) return std::nullopt;
  return ListenerKey::named(static_cast<ListenerKeyName>(it - kListenerNames.begin()));
}

std::optional<ListenerKey> listener_key_for_canonical(std::string_view key) {
  // Legacy keys after F12, such as "right-shift", fail this test and match nothing below either,
  // so they end as nullopt. "f5" and "F5" both have index 4 and give F5.
  if (auto legacy = parse_legacy_key(key); legacy && static_cast<int>(*legacy) <= static_cast<int>(LegacyKey::F12)) {
    return offset_key(ListenerKeyName::F1, static_cast<int>(*legacy));
  }
  // Only upper-case letters and digits count here: "C" is KeyA plus 2, KeyC, while "c" is
  // rejected.
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z') return offset_key(ListenerKeyName::KeyA, c - 'A');
    if (c >= '0' && c <= '9') return offset_key(ListenerKeyName::Num0, c - '0');
    return std::nullopt;
  }
  // Canonical names that differ from the listener's own, like "Up" for UpArrow and "Enter" for
  // Return, need this explicit mapping.
  static constexpr std::pair<std::string_view, ListenerKeyName> kNamed[] = {
      {"Up", ListenerKeyName::UpArrow},        {"Down", ListenerKeyName::DownArrow},
      {"Left", ListenerKeyName::LeftArrow},    {"Right", ListenerKeyName::RightArrow},
      {"Tab", ListenerKeyName::Tab},           {"End", ListenerKeyName::End},
      {"Home", ListenerKeyName::Home},         {"Space", ListenerKeyName::Space},
      {"Escape", ListenerKeyName::Escape},     {"PageUp", ListenerKeyName::PageUp},
      {"PageDown", ListenerKeyName::PageDown}, {"Backspace", ListenerKeyName::Backspace},
      {"Enter", ListenerKeyName::Return},
  };
  for (const auto& [name, id] : kNamed) {
    if (name == key) return ListenerKey::named(id);
  }
  return std::nullopt;
}

std::string fmt_hotkey_spec(const HotkeySpec& spec) {
  if (const auto* single = spec.as_single()) return fmt::format("Single({})", debug_name(*single));
  // A spec that is not a single key must hold a chord; the pointer is dereferenced on that basis.
  // A chord prints like Chord(Chord { canonical: "Cmd+K", modifiers: [Cmd], main_key: KeyK }).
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

// Unlike fmt_hotkey_spec, returns a chord's canonical text bare, without quoting or escaping.
std::string hotkey_label(const HotkeySpec& spec) {
  if (const auto* single = spec.as_single()) return std::string(debug_name(*single));
  return spec.as_chord()->canonical;
}

std::string_view wire_name(PolishOutcome outcome) { return kPolishOutcomeNames[static_cast<std::size_t>(outcome)]; }

std::optional<PolishOutcome> polish_outcome_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kPolishOutcomeNames.size(); ++i) {
    if (kPolishOutcomeNames[i] == text) return static_cast<PolishOutcome>(i);
  }
  return std::nullopt;
}

}  // namespace korin
