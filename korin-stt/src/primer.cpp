#include "primer.hpp"

#include <algorithm>

#include "korin/core/text.hpp"

namespace korin::stt {

namespace {

// Characters, not bytes: every byte that does not continue a sequence starts one.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::string> build_vocabulary_primer(const std::vector<std::string>& vocabulary) {
  std::string joined;
  std::size_t joined_chars = 0;
  for (const std::string& raw : vocabulary) {
    std::string term = raw;
    std::erase(term, '\0');
    const std::string_view trimmed = trim_unicode_space(term);
    if (trimmed.empty()) continue;
    const std::size_t separator = joined.empty() ? 0 : 2;
    const std::size_t term_chars = char_count(trimmed);
    if (joined_chars + separator + term_chars > kPrimerMaxChars) break;
    if (separator != 0) joined += ", ";
    joined += trimmed;
    joined_chars += separator + term_chars;
  }
  if (joined.empty()) return std::nullopt;
  return "Vocabulary: " + joined + ".";
}

}  // namespace korin::stt
