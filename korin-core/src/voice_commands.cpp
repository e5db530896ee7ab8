/*
 * Replaces spoken command phrases in a text by punctuation or line breaks. The text is split into
 * decoded characters that keep their byte offsets, so whatever matches no phrase is copied byte
 * for byte. Where no word character precedes, the phrases are tried in table order and the first
 * match is written instead, with the spaces around it adjusted.
 */
#include "korin/core/voice_commands.hpp"

#include <vector>

#include "korin/core/utf8.hpp"
#include "unicode.hpp"

namespace korin {

// Phrases must be lower-case ASCII: matching folds only the text, and a phrase's byte count is
// also used as its count of characters.
const std::array<VoiceCommand, 8> VOICE_COMMANDS = {{
    {"new paragraph", "\n\n"},
    {"new line", "\n"},
    {"exclamation mark", "!"},
    {"exclamation point", "!"},
    {"question mark", "?"},
    {"full stop", "."},
    {"period", "."},
    {"comma", ","},
}};

namespace {

struct Char {
  std::size_t offset;
  std::size_t size;
  char32_t code_point;  // an invalid byte stands for itself as a non-word character
};

std::vector<Char> split_chars(std::string_view text) {
  std::vector<Char> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8_at(text, i, cp);
    if (len == 0) {
      len = 1;
      cp = 0xFFFD;
    }
    chars.push_back({i, len, cp});
    i += len;
  }
  return chars;
}

// With the apostrophe as a word character, `period's` is not taken for a command.
bool is_word_char(char32_t c) { return c == U'\'' || unicode::is_alphanumeric(c); }

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Whether `phrase` stands at chars[p...] and ends at a boundary.
bool matches_at(const std::vector<Char>& chars, std::size_t p, std::string_view phrase) {
  if (p + phrase.size() > chars.size()) return false;
  for (std::size_t k = 0; k < phrase.size(); ++k) {
    if (ascii_lower(chars[p + k].code_point) != static_cast<unsigned char>(phrase[k])) return false;
  }
  const std::size_t after = p + phrase.size();
  return after == chars.size() || !is_word_char(chars[after].code_point);
}

}  // namespace

std::string apply_voice_commands(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size());
  const std::vector<Char> chars = split_chars(text);
  auto copy = [&](const Char& c) { out.append(text.substr(c.offset, c.size)); };

  for (std::size_t p = 0; p < chars.size();) {
    // Inside a word no phrase may begin, so the end of `telecomma` is copied as it is.
    if (p > 0 && is_word_char(chars[p - 1].code_point)) {
      copy(chars[p++]);
      continue;
    }
    const VoiceCommand* hit = nullptr;
    for (const auto& command : VOICE_COMMANDS) {
      if (matches_at(chars, p, command.phrase)) {
        hit = &command;
        break;
      }
    }
    if (hit == nullptr) {
      copy(chars[p++]);
      continue;
    }
    // The space before the phrase was already copied, so it is taken back: `yes comma no` becomes
    // `yes, no`.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    out.append(hit->replacement);
    p += hit->phrase.size();
    // A line break also swallows one following space: `one new line two` gives `two` at the very
    // start of its line.
    if (hit->replacement.front() == '\n' && p < chars.size() && chars[p].code_point == U' ') ++p;
  }
  return out;
}

}  // namespace korin
