/*
 * Decodes a single HTML character reference at the start of a view and reports how many bytes it
 * took, so that callers can walk a longer text. Numeric references are computed digit by digit.
 * Named ones are lower-cased and looked up in a table, first as a whole name closed by `;`, then
 * as the longest legacy prefix. When nothing matches, neither `out` nor `used` has been changed.
 */
#include "engine/detect/entities.h"

#include <cstdint>

#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

// Names must be lower case and at most 10 alphanumeric characters, because they are compared with
// a lower-cased run of that length.
struct Named {
  std::string_view name;
  std::uint32_t cp;
};

// The references that matter for hiding markup and script, plus the common
// typographic ones. Sorted by nothing: the list is short and read linearly.
constexpr Named kNamed[] = {
    {"lt", '<'},       {"gt", '>'},       {"amp", '&'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"colon", ':'},    {"semi", ';'},      {"comma", ','},    {"period", '.'},
    {"sol", '/'},      {"bsol", '\\'},    {"lpar", '('},      {"rpar", ')'},     {"lsqb", '['},
    {"rsqb", ']'},     {"lbrack", '['},   {"rbrack", ']'},    {"lcub", '{'},     {"rcub", '}'},
    {"lbrace", '{'},   {"rbrace", '}'},   {"equals", '='},    {"excl", '!'},     {"quest", '?'},
    {"num", '#'},      {"dollar", '$'},   {"percnt", '%'},    {"ast", '*'},      {"plus", '+'},
    {"minus", 0x2212}, {"verbar", '|'},   {"vert", '|'},      {"grave", '`'},    {"hat", '^'},
    {"lowbar", '_'},   {"tab", '\t'},     {"newline", '\n'},  {"commat", '@'},   {"copy", 0xA9},
    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"laquo", 0xAB},
    {"raquo", 0xBB},   {"middot", 0xB7},  {"euro", 0x20AC},   {"pound", 0xA3},   {"yen", 0xA5},
    {"cent", 0xA2},    {"deg", 0xB0},     {"times", 0xD7},    {"divide", 0xF7},  {"sect", 0xA7},
    {"para", 0xB6},    {"shy", 0xAD},     {"iexcl", 0xA1},    {"iquest", 0xBF},
};

// Names that browsers also accept without the closing `;` (the legacy set).
bool legacyName(std::string_view n) {
  // Each name here also needs a row in kNamed, which supplies the code point; without one the
  // prefix search passes over it.
  return n == "lt" || n == "gt" || n == "amp" || n == "quot" || n == "nbsp" || n == "copy" ||
         n == "reg" || n == "laquo" || n == "raquo" || n == "deg" || n == "times" ||
         n == "divide" || n == "sect" || n == "para" || n == "shy" || n == "middot" ||
         n == "pound" || n == "yen" || n == "cent" || n == "iexcl" || n == "iquest";
}

}  // namespace

bool decodeEntityAt(std::string_view s, std::string& out, std::size_t& used) {
  if (s.size() < 3 || s[0] != '&') return false;
  if (s[1] == '#') {
    std::size_t i = 2;
    bool hex = false;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      hex = true;
      ++i;
    }
    std::size_t start = i;
    std::uint32_t cp = 0;
    // Leading zeros are unlimited in browsers (`&#0000060`), so only the
    // value is capped, not the digit count.
    while (i < s.size()) {
      int d = hex ? hexValue(s[i]) : (isDigit(s[i]) ? s[i] - '0' : -1);
      if (d < 0) break;
      // The check comes before the multiplication, so the largest result is 0x10FFFF * 16 + 15,
      // which fits in 32 bits. Further digits are still consumed, so they count towards `used`.
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++i;
    }
    // `&#;` and `&#x;` have no digits and are not references.
    if (i == start) return false;
    if (i < s.size() && s[i] == ';') ++i;
    // A zero reference such as `&#0;` yields U+FFFD, the replacement character, and not a NUL
    // byte.
    if (cp == 0) cp = 0xFFFD;
    appendUtf8(out, cp);
    used = i;
    return true;
  }
  std::size_t i = 1;
  while (i < s.size() && i <= 10 && isAlnum(s[i]))
    ++i;
  if (i == 1) return false;
  std::string lower;
  for (std::size_t k = 1; k < i; ++k)
    lower.push_back(lowerAscii(s[k]));
  bool semi = i < s.size() && s[i] == ';';
  for (const auto& n : kNamed) {
    if (semi && lower == n.name) {
      appendUtf8(out, n.cp);
      used = i + 1;
      return true;
    }
  }
  // Without `;` browsers take the longest legacy name that prefixes the run.
  for (std::size_t len = lower.size(); len >= 2; --len) {
    // `&ltscript` tries `ltscript`, `ltscrip` and so on down to `lt`. The loop stops at 2 because
    // the shortest legacy names have two letters.
    std::string_view head(lower.data(), len);
    if (!legacyName(head)) continue;
    for (const auto& n : kNamed) {
      if (n.name == head) {
        appendUtf8(out, n.cp);
        // Counts the `&` and the name only: `&ltscript` uses 3 bytes and `script` stays in the
        // input.
        used = 1 + len;
        return true;
      }
    }
  }
  return false;
}

}  // namespace zelta::engine::detect
