/*
 * Tests code points for being alphanumeric, by comparison for ASCII and by table search above it.
 */
#include "unicode.hpp"

#include <algorithm>
#include <iterator>

namespace korin::unicode {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kAlphanumeric[] = {
#include "unicode_alnum_table.inc"
};

}  // namespace

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Finds the first range starting after c, so only its predecessor can contain c; ranges must be
  // sorted.
  auto it = std::upper_bound(std::begin(kAlphanumeric), std::end(kAlphanumeric), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kAlphanumeric) && c <= std::prev(it)->last;
}

}  // namespace korin::unicode
