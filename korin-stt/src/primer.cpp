/*
 * Builds the prompt in one walk over the terms, counting the limit in characters, not bytes.
 */
#include "primer.hpp"

#include "korin/core/utf8.hpp"

namespace korin::stt {

std::optional<std::string> build_vocabulary_primer(const std::vector<std::string>& vocabulary) {
  std::string joined;
  std::size_t joined_chars = 0;
  for (const std::string& raw : vocabulary) {
    std::string term = raw;
    std::erase(term, '\0');
    const std::string_view trimmed = trim_unicode_space(term);
    if (trimmed.empty()) continue;
    const std::size_t separator = joined.empty() ? 0 : 2;
    const std::size_t term_chars = utf8_char_count(trimmed);
    // Separators count towards the limit, the surrounding text does not: after 220 characters, a
    // three-character term would make 225 and ends the list.
    if (joined_chars + separator + term_chars > kPrimerMaxChars) break;
    if (separator != 0) joined += ", ";
    joined += trimmed;
    joined_chars += separator + term_chars;
  }
  if (joined.empty()) return std::nullopt;
  return "Vocabulary: " + joined + ".";
}

}  // namespace korin::stt
