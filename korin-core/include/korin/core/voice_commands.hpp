// Spoken punctuation: "comma", "new line" and friends become the punctuation they name.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korin {

struct VoiceCommand {
  std::string_view phrase;  // lower-case ASCII, single spaces
  std::string_view replacement;
};

// Tried in this order at each word start.
extern const std::array<VoiceCommand, 8> VOICE_COMMANDS;

// Replaces the phrases at word boundaries (ASCII case-insensitive) and drops the one space
// before the inserted punctuation. Never fails.
std::string apply_voice_commands(std::string_view text);

}  // namespace korin
