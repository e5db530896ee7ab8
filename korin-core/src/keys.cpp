/*
 * Turns keys into text and text into keys by letting an enumerator's number double as an index
 * into a table of names. Going to text indexes the table; coming back searches it and casts the
 * position found to the enum. listener_key_for_canonical links the legacy and listener sets,
 * reaching function keys, letters and digits by their distance from the first of a consecutive
 * run.
 */
#include "korin/core/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "korin/core/text.hpp"

namespace korin {

namespace {

constexpr std::array<std::string_view, kLegacyKeyCount> kLegacyNames = {
    "F1",  "F2",  "F3",  "F4",         "F5",           "F6",       "F7",        "F8",       "F9",
    "F10", "F11", "F12", "RightShift", "RightControl", "RightAlt", "RightMeta", "CapsLock", "ScrollLock",
};

// Same order as kLegacyNames, since the LegacyKey value indexes both. Entries must stay lower
// case: parse_legacy_key lowers its input before it searches here.
constexpr std::array<std::string_view, kLegacyKeyCount> kLegacySpellings = {
    "f1",        "f2",         "f3",        "f4",          "f5",  "f6",          "f7",
    "f8",        "f9",         "f10",       "f11",         "f12", "right-shift", "right-control",
    "right-alt", "right-meta", "caps-lock", "scroll-lock",
};

// Entry i names the enumerator with value i, so a new key goes in at the same place in both. A
// forgotten entry still compiles and leaves an empty name at the end.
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

// Needs consecutive enumerators from `first` on, and an `offset` that stays within that run.
ListenerKey offset_key(ListenerKeyName first, int offset) {
  return ListenerKey::named(static_cast<ListenerKeyName>(static_cast<int>(first) + offset));
}

}  // namespace

std::string_view debug_name(Modifier modifier) {
  static constexpr std::string_view kNames[] = {"Cmd", "Ctrl", "Alt", "Shift"};
  return kNames[static_cast<std::size_t>(modifier)];
}

std::string_view debug_name(LegacyKey key) { return kLegacyNames[static_cast<std::size_t>(key)]; }
std::string_view legacy_spelling(LegacyKey key) { return kLegacySpellings[static_cast<std::size_t>(key)]; }

// Takes any ASCII case: "F5" is lowered to "f5", found at position 4 and cast to the fifth legacy
// key.
std::optional<LegacyKey> parse_legacy_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string lower = ascii_lower(text);
  auto it = std::ranges::find(kLegacySpellings, lower);
  if (it == kLegacySpellings.end()) return std::nullopt;
  return static_cast<LegacyKey>(it - kLegacySpellings.begin());
}

std::string debug_name(const ListenerKey& key) {
  // Has to come before the lookup, as the value of Unknown is one past the table's last index.
  if (key.name == ListenerKeyName::Unknown) return fmt::format("Unknown({})", key.raw);
  return std::string(kListenerNames[static_cast<std::size_t>(key.name)]);
}

// Case must match exactly, and the "Unknown(...)" text from debug_name does not convert back.
std::optional<ListenerKey> listener_key_from_name(std::string_view name) {
  auto it = std::ranges::find(kListenerNames, name);
  if (it == kListenerNames.end()) return std::nullopt;
  return ListenerKey::named(static_cast<ListenerKeyName>(it - kListenerNames.begin()));
}

std::optional<ListenerKey> listener_key_for_canonical(std::string_view key) {
  // "f5" is legacy key 4, giving F1 + 4 = F5. Later legacy keys, such as right-shift, fall through
  // and end as nullopt.
  if (auto legacy = parse_legacy_key(key); legacy && static_cast<int>(*legacy) <= static_cast<int>(LegacyKey::F12)) {
    return offset_key(ListenerKeyName::F1, static_cast<int>(*legacy));
  }
  if (key.size() == 1) {
    const char c = key[0];
    // Upper case only: 'C' gives KeyA + 2 = KeyC, while 'c' gives nullopt.
    if (c >= 'A' && c <= 'Z') return offset_key(ListenerKeyName::KeyA, c - 'A');
    if (c >= '0' && c <= '9') return offset_key(ListenerKeyName::Num0, c - '0');
    return std::nullopt;
  }
  // Spellings here can differ from kListenerNames: "Enter" is Return, and "Return" itself is not
  // accepted.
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

}  // namespace korin
