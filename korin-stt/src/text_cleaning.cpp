/*
 * Cleans transcript text in two passes that each build a new string. The first drops bracketed
 * groups judged to be markers and copies other groups with their brackets. The second evens out
 * the white space, including the gaps the first leaves behind.
 */
#include "text_cleaning.hpp"

#include <array>

#include "korin/core/text.hpp"
#include "korin/core/utf8.hpp"

namespace korin::stt {

namespace {

constexpr std::array<std::string_view, 7> kMarkerWords = {"blank_audio", "silence", "music",    "applause",
                                                          "laughter",    "noise",   "inaudible"};

bool is_marker_content(std::string_view inner) {
  const std::string_view trimmed = trim_unicode_space(inner);
  // Empty or blank brackets count as a marker, so "()" is dropped.
  if (trimmed.empty()) return true;
  bool shouting = true;  // capitals, underscores and spaces only: "[BLANK_AUDIO]", "(MUSIC)"
  for (std::size_t i = 0; i < trimmed.size() && shouting;) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(trimmed, i, cp);
    // Undecodable bytes make the content ordinary text, so the group is kept.
    if (len == 0) return false;
    shouting = (cp >= 'A' && cp <= 'Z') || cp == '_' || is_unicode_white_space(cp);
    i += len;
  }
  if (shouting) return true;
  const std::string lowered = ascii_lower(trimmed);
  for (std::string_view word : kMarkerWords) {
    // Matches the start of the content: "Music playing" is a marker, "soft music" is not.
    if (std::string_view(lowered).starts_with(word)) return true;
  }
  return false;
}

}  // namespace

std::string remove_non_speech_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '(' && c != '[') {
      out += c;
      ++i;
      continue;
    }
    // Brackets are ASCII, so a byte scan never lands inside a multibyte character.
    const std::size_t close = text.find(c == '(' ? ')' : ']', i + 1);
    // An unclosed bracket is no group: the rest of the text is kept unchanged.
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    if (!is_marker_content(text.substr(i + 1, close - i - 1))) out.append(text.substr(i, close - i + 1));
    i = close + 1;
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8_at(text, i, cp);
    if (len == 0) {
      len = 1;  // not expected after the UTF-8 check; keep the byte as it is
    } else if (is_unicode_white_space(cp)) {
      // The space is only noted here and written before the next visible character, so leading
      // white space never sets it and trailing white space never gets written.
      pending_space = !out.empty();
      i += len;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string clean_transcript_text(std::string_view text) {
  // Markers go first: "a [MUSIC] b" becomes "a", two spaces and "b", which then collapse to "a b".
  return collapse_white_space(remove_non_speech_markers(text));
}

}  // namespace korin::stt
