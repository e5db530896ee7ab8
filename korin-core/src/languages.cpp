/*
 * Finds the English name of a language from a locale-like code by cutting it down to its
 * two-letter head and searching a fixed table.
 */
#include "korin/core/languages.hpp"

#include <utility>

#include "korin/core/text.hpp"

namespace korin {

namespace {

// Several codes may share a name (no, nb and nn), so a name does not lead back to one code.
constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"en", "English"},    {"pt", "Portuguese"}, {"es", "Spanish"},   {"fr", "French"},    {"de", "German"},
    {"it", "Italian"},    {"nl", "Dutch"},      {"ca", "Catalan"},   {"ja", "Japanese"},  {"zh", "Chinese"},
    {"ko", "Korean"},     {"ru", "Russian"},    {"uk", "Ukrainian"}, {"pl", "Polish"},    {"hi", "Hindi"},
    {"sv", "Swedish"},    {"no", "Norwegian"},  {"nb", "Norwegian"}, {"nn", "Norwegian"}, {"da", "Danish"},
    {"fi", "Finnish"},    {"el", "Greek"},      {"he", "Hebrew"},    {"iw", "Hebrew"},    {"id", "Indonesian"},
    {"vi", "Vietnamese"}, {"th", "Thai"},       {"cs", "Czech"},     {"ro", "Romanian"},  {"hu", "Hungarian"},
    {"tr", "Turkish"},    {"ar", "Arabic"},
};

}  // namespace

std::optional<std::string_view> language_name(std::string_view code) {
  // "pt_BR" and "PT-br" both end up as "pt"; without a separator the whole code is the head.
  const std::string_view head = code.substr(0, code.find_first_of("_-"));
  const std::string lower = ascii_lower(trim_unicode_space(head));
  // Three-letter codes such as "eng" stop here.
  if (lower.size() != 2) return std::nullopt;
  for (const auto& [c, name] : kLanguages) {
    if (c == lower) return name;
  }
  return std::nullopt;
}

}  // namespace korin
