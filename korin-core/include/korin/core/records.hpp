// Records and enumerations that several components hand to each other, with their fixed texts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korin/core/sample_rate.hpp"

namespace korin {

// ---- Hotkey grammar errors -------------------------------------------------------------

enum class HotkeyErrorKind : std::uint8_t { Empty = 0, MissingKey = 1, UnknownModifier = 2, UnknownKey = 3 };

struct HotkeyError {
  HotkeyErrorKind kind = HotkeyErrorKind::Empty;
  std::string payload;  // empty for Empty

  static HotkeyError empty() { return {HotkeyErrorKind::Empty, {}}; }
  static HotkeyError missing_key(std::string input) { return {HotkeyErrorKind::MissingKey, std::move(input)}; }
  static HotkeyError unknown_modifier(std::string part) { return {HotkeyErrorKind::UnknownModifier, std::move(part)}; }
  static HotkeyError unknown_key(std::string part) { return {HotkeyErrorKind::UnknownKey, std::move(part)}; }

  bool operator==(const HotkeyError&) const = default;
};

// The user-facing text, e.g. "Unknown key `x` in hotkey — try F1-F12, a letter, or a named key."
std::string fmt_hotkey_error(const HotkeyError& error);

// ---- Hotkey kinds ----------------------------------------------------------------------

enum class HotkeyKind : std::uint8_t { Quick = 0, Enhanced = 1 };

// "Quick" / "Enhanced": progress lines and log fields.
std::string_view debug_name(HotkeyKind kind);
// "quick" / "enhanced": timing lines, telemetry, control socket.
std::string_view label(HotkeyKind kind);
// Inverse of label(); case-sensitive.
std::optional<HotkeyKind> hotkey_kind_from_label(std::string_view text);

// ---- Bindable keys ---------------------------------------------------------------------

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

// ---- Transcripts -----------------------------------------------------------------------

// Whole seconds plus nanoseconds within the second, as carried on the wire.
struct TranscriptDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static TranscriptDuration from_nanos(std::uint64_t total) {
    return {total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u)};
  }
  // Length of `samples` samples at 16 kHz.
  static TranscriptDuration from_samples_16k(std::uint64_t samples) {
    return {samples / kSttSampleRate,
            static_cast<std::uint32_t>((samples % kSttSampleRate) * (1'000'000'000u / kSttSampleRate))};
  }
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  std::uint64_t as_millis() const { return secs * 1000u + nanos / 1'000'000u; }
  bool operator==(const TranscriptDuration&) const = default;
};

struct Transcript {
  std::string text;
  std::optional<std::string> language;  // the configured language; none when auto
  TranscriptDuration duration;
  bool operator==(const Transcript&) const = default;
};

enum class PolishOutcome : std::uint8_t { Polished = 0, FallbackConfabulation = 1, FallbackTimeout = 2 };

// The wire values, in the order of the enumeration.
inline constexpr std::array<std::string_view, 3> kPolishOutcomeNames = {"polished", "fallback-confabulation",
                                                                        "fallback-timeout"};

std::string_view wire_name(PolishOutcome outcome);
std::optional<PolishOutcome> polish_outcome_from_wire(std::string_view text);

struct PolishedTranscript {
  Transcript raw;
  std::string polished;
  PolishOutcome outcome = PolishOutcome::Polished;
  bool operator==(const PolishedTranscript&) const = default;
};

}  // namespace korin
