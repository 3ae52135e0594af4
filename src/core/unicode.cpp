/*
 * Decodes UTF-8 one character at a time and sorts characters into classes. The class tests settle
 * ASCII by plain comparisons and send the rest to a binary search over included range tables.
 */
#include "core/unicode.h"

#include <algorithm>
#include <cstdint>

namespace zelta::unicode {
namespace {

// Both ends are inclusive. A table must be sorted by lo and free of overlaps, because inTable
// looks only at the last range starting at or below the character.
struct Range {
  uint32_t lo, hi;
};

#include "core/unicode_tables.inc"

template <size_t N>
bool inTable(const Range (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), static_cast<uint32_t>(r),
                             [](uint32_t v, const Range& x) { return v < x.lo; });
  return it != std::begin(table) && static_cast<uint32_t>(r) <= (it - 1)->hi;
}

}  // namespace

char32_t decode(std::string_view s, size_t i, int* width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned c0 = p[0];
  *width = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the replacement.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kReplacement;
    *width = 2;
    return ((c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacement;
    // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC.
    char32_t r = ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;  // overlong, surrogate
    *width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacement;
    char32_t r = ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kReplacement;
    *width = 4;
    return r;
  }
  return kReplacement;
}

bool isLetter(char32_t r) {
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inTable(kLetter, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inTable(kDigit, r);
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inTable(kPrint, r);
}

}  // namespace zelta::unicode
