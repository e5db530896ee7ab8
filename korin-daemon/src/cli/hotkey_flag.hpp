// Turning the text of --key / --enhanced-key into a bindable hotkey.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korin/core/bound_hotkeys.hpp"

namespace korin::daemon {

// Why a hotkey text was replaced by the default f8.
enum class HotkeyFallback : std::uint8_t {
  Invalid,    // the grammar rejected the text
  BareKey,    // a main key without modifier would hijack that key everywhere
  Unbindable  // the listener cannot report the chord's key (F13 … F24)
};

struct HotkeyResolution {
  HotkeySpec spec;
  std::optional<HotkeyFallback> fallback;
  std::string detail;  // the grammar's error text (Invalid) or the canonical text (the others)
};

// The resolution without its warning; `resolve_hotkey_flag` logs what this reports.
HotkeyResolution resolve_hotkey(std::string_view text);

// Never fails: an unusable text becomes a Single(F8) binding and one WARN event (target
// daemon.hotkey) naming `flag`, the option it came from.
HotkeySpec resolve_hotkey_flag(std::string_view text, std::string_view flag);

}  // namespace korin::daemon
