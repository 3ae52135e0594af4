#include "engine/detect/entities.h"

#include <array>
#include <cstdint>
#include <iterator>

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

// Names that browsers also accept without the closing `;` (the legacy set),
// with their code points from kNamed.
constexpr std::string_view kLegacyNames[] = {
    "lt",     "gt",   "amp",  "quot", "nbsp",   "copy",  "reg", "laquo", "raquo", "deg",    "times",
    "divide", "sect", "para", "shy",  "middot", "pound", "yen", "cent",  "iexcl", "iquest",
};
const auto kLegacy = [] {
  std::array<Named, std::size(kLegacyNames)> t{};
  for (std::size_t i = 0; i < t.size(); ++i)
    for (const auto& e : kNamed)
      if (e.name == kLegacyNames[i]) t[i] = e;
  return t;
}();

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
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++i;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == ';') ++i;
    if (cp == 0) cp = 0xFFFD;
    appendUtf8(out, cp);
    used = i;
    return true;
  }
  std::size_t i = 1;
  while (i < s.size() && i <= 10 && isAlnum(s[i]))
    ++i;
  if (i == 1) return false;
  // Every `&` of a query string or form body comes here: the run is read
  // in place, and a name is compared only when its first letter fits.
  char lower[10];
  std::size_t n = i - 1;
  for (std::size_t k = 0; k < n; ++k)
    lower[k] = lowerAscii(s[k + 1]);
  std::string_view run(lower, n);
  if (i < s.size() && s[i] == ';') {
    for (const auto& e : kNamed) {
      if (e.name[0] == lower[0] && run == e.name) {
        appendUtf8(out, e.cp);
        used = i + 1;
        return true;
      }
    }
  }
  // Without `;` browsers take the longest legacy name that prefixes the run.
  const Named* best = nullptr;
  for (const auto& e : kLegacy) {
    if (e.name[0] == lower[0] && e.name.size() <= n && run.substr(0, e.name.size()) == e.name &&
        (best == nullptr || e.name.size() > best->name.size()))
      best = &e;
  }
  if (best != nullptr) {
    appendUtf8(out, best->cp);
    used = 1 + best->name.size();
    return true;
  }
  return false;
}

}  // namespace zelta::engine::detect
