/*
 * Decodes, checks, repairs, trims, cuts and converts UTF-8 text. `step_at` judges what stands at
 * one offset; decoding, validation and lossy conversion rest on it directly, trimming and the
 * conversion to Latin-1 through `decode_utf8_at`. Counting, prefixes and truncation take a cheaper
 * path that looks only at continuation bytes, so they accept malformed text without reporting it.
 */
#include "korin/core/utf8.hpp"

namespace korin {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What starts at `text[i]`: a well-formed sequence, or the maximal subpart of one (at least
// the byte itself), which lossy conversion replaces by one U+FFFD.
struct Step {
  // At least 1 in either case, so a loop that adds it makes progress.
  std::size_t length;
  bool well_formed;
};

// The ranges are those of the standard's table of well-formed byte sequences: the second
// byte alone rules out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
Step step_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The lead is read without a bounds check, so `i` must be below the size.
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF can start no sequence and are passed over one at a
    // time.
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text that ends early gives the bytes present: E2 82 at the end returns {2, false}, one
    // replacement for both.
    if (i + k >= text.size()) return {k, false};
    const unsigned char b = byte(i + k);
    // The offending byte is not counted, so it is examined afresh as a lead: E2 41 gives a step of
    // 1 and the 41 survives as `A`.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {need + 1, true};
}

}  // namespace

// Returns the bytes consumed, or 0 for an ill-formed sequence, in which case `code_point` keeps
// the caller's value.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& code_point) {
  const Step step = step_at(text, i);
  if (!step.well_formed) return 0;
  const auto lead = static_cast<unsigned char>(text[i]);
  // The shift leaves the payload bits of the lead, 0x1F for two bytes and 0x07 for four. E2 82 AC
  // goes from 0x2 to 0x82 to 0x20AC.
  char32_t value = step.length == 1 ? lead : lead & (0x7F >> step.length);
  for (std::size_t k = 1; k < step.length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  code_point = value;
  return step.length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Step step = step_at(text, i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = step_at(bytes, i);
    if (step.well_formed) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 comes here and becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(text, start, cp);
    // An ill-formed byte counts as text and stops the trim.
    if (len == 0 || !is_unicode_white_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last sequence (at most four bytes).
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && is_continuation(text[begin])) --begin;
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(text, begin, cp);
    // The decoded sequence must fill the whole stretch stepped over. In 61 20 80 the stretch is 20
    // 80 but the decode gives 1, so the stray byte and the space before it stay.
    if (len != end - begin || !is_unicode_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// The first byte is taken whatever it is, so the result is at least 1 and a stray continuation
// byte at `i` forms a unit with those that follow.
std::size_t utf8_char_length_at(std::string_view text, std::size_t i) {
  std::size_t len = 1;
  while (i + len < text.size() && is_continuation(text[i + len])) ++len;
  return len;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8_char_length_at(text, i)) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += utf8_char_length_at(text, i);
  return text.substr(0, i);
}

std::string_view utf8_truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[keep]` is the first byte dropped; if it is a continuation byte, the cut would split a
  // character. E2 82 AC cut to 2 bytes steps back to 0 and gives an empty view.
  std::size_t keep = max_bytes;
  while (keep > 0 && is_continuation(text[keep])) --keep;
  return text.substr(0, keep);
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // Stays in place when decoding fails. Only one byte is then skipped, so a broken E2 82 gives
    // two question marks, while a whole U+20AC gives one.
    char32_t cp = U'?';
    const std::size_t len = decode_utf8_at(utf8, i, cp);
    out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char c : latin1) append_utf8(out, static_cast<unsigned char>(c));  // Latin-1 bytes are their code points
  return out;
}

}  // namespace korin
