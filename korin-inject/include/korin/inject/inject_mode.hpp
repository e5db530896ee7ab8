// How a piece of finished text is delivered to the focused window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korin::inject {

// The numeric value is the mode's small integer code; keep the order.
enum class InjectMode : std::uint8_t {
  Keystroke = 0,       // typed character by character
  ClipboardPaste = 1,  // put on the clipboard, then Control+V
  ClipboardOnly = 2,   // put on the clipboard, no key is synthesized
  Accessibility = 3,   // typed exactly like Keystroke: X11 has no separate path
};

// Exact match after folding ASCII A-Z to lower case; nothing is trimmed. Unknown or empty
// text gives nothing and the caller picks its own fallback.
std::optional<InjectMode> parse_inject_mode(std::string_view text);

// "keystroke", "clipboard", "clipboard-only", "accessibility": shown in status, telemetry
// and messages about a mode.
std::string_view canonical_name(InjectMode mode);

// The value's own name ("Keystroke", "ClipboardPaste", ...), shown in progress lines.
std::string_view debug_name(InjectMode mode);

}  // namespace korin::inject
