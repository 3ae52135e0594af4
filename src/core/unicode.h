#pragma once
// Unicode character classes and UTF-8 decoding for parsers of outside text.

#include <cstddef>
#include <string_view>

namespace zelta::unicode {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character starting at byte `i` of `s` (i < s.size()). Stores its
// width in bytes in `*width`; an invalid or truncated sequence gives
// kReplacement with width 1, so a walk by width never skips a valid byte.
char32_t decode(std::string_view s, size_t i, int* width);

bool isLetter(char32_t r);
// A decimal digit of any script.
bool isDigit(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

}  // namespace zelta::unicode
