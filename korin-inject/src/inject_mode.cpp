/*
 * Maps injection modes to text and back. Parsing is lenient, with several spellings per mode and
 * ASCII case ignored, while canonical_name gives one spelling that the parser accepts, so a mode
 * survives the round trip. The debug names need not parse: "ClipboardPaste" folds to
 * "clipboardpaste", which is not in the table.
 */
#include "korin/inject/inject_mode.hpp"

#include <array>
#include <string>
#include <utility>

namespace korin::inject {

std::optional<InjectMode> parse_inject_mode(std::string_view text) {
  // Keep the count equal to the rows: a spare element would have an empty spelling and match empty
  // text.
  static constexpr std::array<std::pair<std::string_view, InjectMode>, 9> spellings{{
      {"keystroke", InjectMode::Keystroke},
      {"clipboard", InjectMode::ClipboardPaste},
      {"paste", InjectMode::ClipboardPaste},
      {"clipboard-paste", InjectMode::ClipboardPaste},
      {"clipboard-only", InjectMode::ClipboardOnly},
      {"clipboard_only", InjectMode::ClipboardOnly},
      {"copy", InjectMode::ClipboardOnly},
      {"accessibility", InjectMode::Accessibility},
      {"ax", InjectMode::Accessibility},
  }};
  std::string folded(text);
  // Spaces are not trimmed, so " paste" gives nullopt, while "AX" gives Accessibility.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [spelling, mode] : spellings) {
    if (folded == spelling) return mode;
  }
  return std::nullopt;
}

std::string_view canonical_name(InjectMode mode) {
  switch (mode) {
    case InjectMode::Keystroke:
      return "keystroke";
    case InjectMode::ClipboardPaste:
      return "clipboard";
    case InjectMode::ClipboardOnly:
      return "clipboard-only";
    case InjectMode::Accessibility:
      return "accessibility";
  }
  return "unknown";
}

std::string_view debug_name(InjectMode mode) {
  switch (mode) {
    case InjectMode::Keystroke:
      return "Keystroke";
    case InjectMode::ClipboardPaste:
      return "ClipboardPaste";
    case InjectMode::ClipboardOnly:
      return "ClipboardOnly";
    case InjectMode::Accessibility:
      return "Accessibility";
  }
  return "unknown";
}

}  // namespace korin::inject
