// The keys a hotkey can name: modifiers, the keys bindable alone, and the physical keys the
// global key listener reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korin {

// Canonical order of modifiers in hotkey text.
enum class Modifier : std::uint8_t { Cmd = 0, Ctrl = 1, Alt = 2, Shift = 3 };
std::string_view debug_name(Modifier modifier);

// The 18 keys that can be bound alone.
enum class LegacyKey : std::uint8_t {
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  RightShift,
  RightControl,
  RightAlt,
  RightMeta,
  CapsLock,
  ScrollLock,
};
inline constexpr std::size_t kLegacyKeyCount = 18;

// "F8", "RightShift", ...
std::string_view debug_name(LegacyKey key);
// Command-line spelling: "f8", "right-shift", ...
std::string_view legacy_spelling(LegacyKey key);
// Empty text gives none; otherwise ASCII-lower-cased (not trimmed) and matched exactly
// against the 18 spellings.
std::optional<LegacyKey> parse_legacy_key(std::string_view text);

// Identity of a physical key as the global key listener reports it.
enum class ListenerKeyName : std::uint8_t {
  MetaLeft,
  MetaRight,
  ControlLeft,
  ControlRight,
  Alt,
  AltGr,
  ShiftLeft,
  ShiftRight,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  CapsLock,
  ScrollLock,
  KeyA,
  KeyB,
  KeyC,
  KeyD,
  KeyE,
  KeyF,
  KeyG,
  KeyH,
  KeyI,
  KeyJ,
  KeyK,
  KeyL,
  KeyM,
  KeyN,
  KeyO,
  KeyP,
  KeyQ,
  KeyR,
  KeyS,
  KeyT,
  KeyU,
  KeyV,
  KeyW,
  KeyX,
  KeyY,
  KeyZ,
  Num0,
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  UpArrow,
  DownArrow,
  LeftArrow,
  RightArrow,
  Tab,
  End,
  Home,
  Space,
  Return,
  Escape,
  PageUp,
  PageDown,
  Backspace,
  Unknown,  // any other key; `raw` holds its X key code
};

struct ListenerKey {
  ListenerKeyName name = ListenerKeyName::Unknown;
  std::uint32_t raw = 0;  // meaningful only for Unknown

  static ListenerKey named(ListenerKeyName n) { return {n, 0}; }
  static ListenerKey unknown(std::uint32_t code) { return {ListenerKeyName::Unknown, code}; }
  bool operator==(const ListenerKey&) const = default;
};

// "KeyA", "AltGr", ...; unknown keys print as "Unknown(<code>)".
std::string debug_name(const ListenerKey& key);
// The printed name of a named key; none for Unknown.
std::optional<ListenerKey> listener_key_from_name(std::string_view name);
// The listener key of a canonical main-key name ("A", "7", "F5", "Enter", ...); none for
// names the listener cannot report (F13 … F24).
std::optional<ListenerKey> listener_key_for_canonical(std::string_view key);

}  // namespace korin
