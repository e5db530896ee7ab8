/*
 * Parses hotkey text typed by a user into one canonical spelling, and splits such a spelling into
 * modifiers and a key. parse_hotkey first lets names known to parse_legacy_key through in
 * lowercase, then cuts the rest at each plus sign and sorts the parts into modifiers and keys.
 * parse_chord runs on top of parse_hotkey, so it sees only canonical text. Failures come back as a
 * HotkeyError, whose text method words them for the user.
 */
#include "korin/core/hotkey.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "korin/core/text.hpp"

namespace korin {

namespace {

// Compares exactly, so the caller has to lowercase the part first; the same holds for
// function_key, named_key and rejected_modifier.
std::optional<Modifier> modifier_alias(std::string_view lower) {
  static constexpr std::pair<std::string_view, Modifier> kAliases[] = {
      {"cmd", Modifier::Cmd},      {"win", Modifier::Cmd},     {"meta", Modifier::Cmd},    {"logo", Modifier::Cmd},
      {"super", Modifier::Cmd},    {"command", Modifier::Cmd}, {"windows", Modifier::Cmd}, {"ctrl", Modifier::Ctrl},
      {"control", Modifier::Ctrl}, {"alt", Modifier::Alt},     {"opt", Modifier::Alt},     {"option", Modifier::Alt},
      {"shift", Modifier::Shift},
  };
  for (const auto& [alias, m] : kAliases) {
    if (alias == lower) return m;
  }
  return std::nullopt;
}

// Accepts f1 to f24 and rebuilds the name from the number, so "f05" becomes "F5". A lone "f" is
// too short and is left for single_char_key to read as a letter.
std::optional<std::string> function_key(std::string_view lower) {
  if (lower.size() < 2 || lower[0] != 'f') return std::nullopt;
  std::string_view digits = lower.substr(1);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // overflow
  if (value < 1 || value > 24) return std::nullopt;
  return "F" + std::to_string(value);
}

std::optional<std::string> single_char_key(std::string_view typed) {
  if (typed.size() != 1) return std::nullopt;
  const char c = typed[0];
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
  return std::nullopt;
}

// Several spellings share one canonical name; note that "delete" maps to Backspace, not to a key
// of its own.
std::optional<std::string_view> named_key(std::string_view lower) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"tab", "Tab"},
      {"end", "End"},
      {"home", "Home"},
      {"space", "Space"},
      {"spacebar", "Space"},
      {"enter", "Enter"},
      {"return", "Enter"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"pgup", "PageUp"},
      {"pageup", "PageUp"},
      {"pgdn", "PageDown"},
      {"pagedown", "PageDown"},
      {"backspace", "Backspace"},
      {"delete", "Backspace"},
  };
  for (const auto& [alias, name] : kNamed) {
    if (alias == lower) return name;
  }
  return std::nullopt;
}

// These names are recognised only to be refused: parse_hotkey then reports an unknown modifier,
// where it would otherwise report an unknown key.
bool rejected_modifier(std::string_view lower) {
  static constexpr std::string_view kRejected[] = {"fn", "lock", "ralt", "hyper", "rmeta", "rctrl", "rshift"};
  return std::ranges::find(kRejected, lower) != std::end(kRejected);
}

// A modifier pressed alone is stored as the name of the right-hand key, so "ctrl" typed by itself
// ends up as "right-control".
std::string_view bare_modifier_legacy_name(Modifier m) {
  switch (m) {
    case Modifier::Cmd:
      return "right-meta";
    case Modifier::Ctrl:
      return "right-control";
    case Modifier::Alt:
      return "right-alt";
    case Modifier::Shift:
      return "right-shift";
  }
  return {};
}

// Reads back the spelling that parse_hotkey writes, so it is case-sensitive and knows no aliases.
std::optional<Modifier> canonical_modifier(std::string_view text) {
  static constexpr std::pair<std::string_view, Modifier> kNames[] = {
      {"Cmd", Modifier::Cmd}, {"Ctrl", Modifier::Ctrl}, {"Alt", Modifier::Alt}, {"Shift", Modifier::Shift}};
  for (const auto& [name, m] : kNames) {
    if (name == text) return m;
  }
  return std::nullopt;
}

}  // namespace

// On success the result is either a legacy name or modifiers and one key joined by plus signs. The
// order and repetition of modifiers in the input do not matter, because they are gathered as
// flags.
std::expected<std::string, HotkeyError> parse_hotkey(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(HotkeyError::empty());

  std::string lowered = ascii_lower(trimmed);
  if (parse_legacy_key(lowered)) return lowered;

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = trimmed.find('+', start);
    // At the last part plus is npos, which substr takes as "to the end". The parts are views into
    // the caller's text and own nothing.
    parts.push_back(trim_unicode_space(trimmed.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // An empty part comes from a leading, trailing or doubled plus sign, as in "ctrl+" or "ctrl++a".
  // The plus sign itself can therefore not be a key.
  if (std::ranges::any_of(parts, &std::string_view::empty)) {
    return std::unexpected(HotkeyError::missing_key(std::string(trimmed)));
  }

  // Indexed by the numeric value of Modifier, so the enumerators must stay within 0 to 3; a fifth
  // modifier needs a larger array.
  std::array<bool, 4> has_modifier{};
  std::vector<std::string> keys;
  for (std::string_view part : parts) {
    const std::string lower = ascii_lower(part);
    if (auto m = modifier_alias(lower)) {
      has_modifier[static_cast<std::size_t>(*m)] = true;
    } else if (auto f = function_key(lower)) {
      keys.push_back(std::move(*f));
    } else if (auto c = single_char_key(part)) {
      keys.push_back(std::move(*c));
    } else if (auto named = named_key(lower)) {
      keys.emplace_back(*named);
    } else if (rejected_modifier(lower)) {
      return std::unexpected(HotkeyError::unknown_modifier(std::string(part)));
    } else {
      return std::unexpected(HotkeyError::unknown_key(std::string(part)));
    }
  }

  const auto modifier_count = std::ranges::count(has_modifier, true);
  if (keys.empty()) {
    // One modifier without a key is valid and takes its legacy name; two or more, as in
    // "ctrl+alt", lack a main key.
    if (modifier_count == 1) {
      auto index = std::ranges::find(has_modifier, true) - has_modifier.begin();
      return std::string(bare_modifier_legacy_name(static_cast<Modifier>(index)));
    }
    return std::unexpected(HotkeyError::missing_key(std::string(trimmed)));
  }
  // Only one main key is allowed: "a+b" fails, and the error carries the canonical names "A+B".
  if (keys.size() > 1) {
    std::string joined;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) joined += '+';
      joined += keys[i];
    }
    return std::unexpected(HotkeyError::unknown_key(std::move(joined)));
  }
  // F1 to F12 without modifiers use the lowercase legacy name, while F13 to F24 keep the uppercase
  // form.
  if (modifier_count == 0) {
    if (auto legacy = legacy_function_key(keys[0])) return std::move(*legacy);
  }
  std::string canonical;
  // Walking the flags by index writes modifiers in enumerator order, so two spellings of one chord
  // give the same string.
  for (std::size_t i = 0; i < has_modifier.size(); ++i) {
    if (!has_modifier[i]) continue;
    canonical += debug_name(static_cast<Modifier>(i));
    canonical += '+';
  }
  canonical += keys[0];
  return canonical;
}

// Returns nullopt both for text that does not parse and for hotkeys with a legacy name, which have
// no modifier and key parts. A key without modifiers, such as F13, gives an empty modifier list.
std::optional<ChordParts> parse_chord(std::string_view text) {
  auto canonical = parse_hotkey(text);
  if (!canonical || parse_legacy_key(*canonical)) return std::nullopt;
  std::string_view rest = *canonical;
  ChordParts parts;
  // The key is always last in canonical text, so the final plus sign separates it from the
  // modifiers.
  const std::size_t last_plus = rest.rfind('+');
  if (last_plus == std::string_view::npos) {
    parts.key = std::string(rest);
    return parts;
  }
  parts.key = std::string(rest.substr(last_plus + 1));
  if (parts.key.empty()) return std::nullopt;
  std::string_view mods = rest.substr(0, last_plus);
  for (std::size_t start = 0;;) {
    const std::size_t plus = mods.find('+', start);
    auto m = canonical_modifier(mods.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!m) return std::nullopt;
    if (std::ranges::find(parts.modifiers, *m) == parts.modifiers.end()) parts.modifiers.push_back(*m);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

// Matches against a fixed list instead of parsing a number, so "F01" and "F13" both give nullopt.
std::optional<std::string> legacy_function_key(std::string_view key) {
  if (key.size() < 2 || key[0] != 'F') return std::nullopt;
  static constexpr std::string_view kNumbers[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
  const std::string_view number = key.substr(1);
  if (std::ranges::find(kNumbers, number) == std::end(kNumbers)) return std::nullopt;
  return "f" + std::string(number);
}

std::string HotkeyError::text() const {
  switch (kind) {
    case HotkeyErrorKind::Empty:
      return "Hotkey is empty — press a key combination to set one.";
    case HotkeyErrorKind::MissingKey:
      return fmt::format("Hotkey needs a key — `{}` only has modifiers without a main key.", payload);
    case HotkeyErrorKind::UnknownModifier:
      return fmt::format("Unknown modifier `{}` in hotkey — use Cmd, Ctrl, Alt, or Shift.", payload);
    case HotkeyErrorKind::UnknownKey:
      return fmt::format("Unknown key `{}` in hotkey — try F1-F12, a letter, or a named key.", payload);
  }
  return {};
}

}  // namespace korin
