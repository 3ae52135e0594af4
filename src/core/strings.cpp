/*
 * Text helpers that each build a new string or number from a view and leave their input alone.
 * trimSpace works on decoded characters, the others byte by byte. percentDecode and atoi report
 * bad input as an error value that quotes it.
 */
#include "core/strings.h"

#include <charconv>

#include "core/log.h"
#include "core/unicode.h"

namespace zelta {
namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    int w = 1;
    char32_t r = unicode::decode(s, begin, &w);
    if (!isSpace(r)) break;
    begin += static_cast<size_t>(w);
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Steps over continuation bytes, at most three, as a UTF-8 character has up to four bytes. For
    // U+3000 (E3 80 80) it goes back two.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    int w = 1;
    char32_t r = unicode::decode(s, start, &w);
    // The decoded character must end exactly at the end; if stray bytes follow it, trimming stops
    // and they are kept.
    if (start + static_cast<size_t>(w) != end || !isSpace(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        // At most three characters are quoted, fewer when the text ends early: for a%4 the error
        // shows %4.
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return fail("invalid URL escape \"" + bad + "\"");
      }
      // The decoded byte goes straight to the output and is not looked at again, so %2B (2 * 16 +
      // 11 = 43) stays a '+' even when plusIsSpace is set.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<int64_t> atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Quotes the whole input, sign included, not just the digits.
  auto syntax = [&] { return fail("strconv.Atoi: parsing " + log::quote(s) + ": invalid syntax"); };
  if (digits.empty()) return syntax();
  for (char c : digits)
    if (c < '0' || c > '9') return syntax();
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits are already checked, so from_chars can fail just on overflow. A negative number may
  // have a magnitude one larger, which admits -9223372036854775808.
  if (ec != std::errc() || (!neg && v > static_cast<uint64_t>(INT64_MAX)) ||
      (neg && v > static_cast<uint64_t>(INT64_MAX) + 1))
    return fail("strconv.Atoi: parsing " + log::quote(s) + ": value out of range");
  // Negated as unsigned, because that lowest value has no positive int64_t counterpart.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace zelta
