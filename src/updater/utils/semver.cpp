/*
 * Parses from left to right, each part cutting what it used off the front of the view, so anything
 * left over makes the text invalid. Below compares the three numbers in order of weight and
 * ignores metadata.
 */
#include "updater/utils/semver.h"

#include <cctype>
#include <tuple>

namespace zelta::updater {
namespace {

bool readNumber(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // Refuses before v * 10 + 9 could exceed 64 bits, which also turns away a few values just
    // under the maximum.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  out = v;
  s.remove_prefix(i);
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool validIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  // True while the current identifier has no character yet, which catches a leading, doubled or
  // final dot.
  bool atStart = true;
  for (char c : s) {
    if (c == '.') {
      if (atStart) return false;
      atStart = true;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      atStart = false;
    } else {
      return false;
    }
  }
  return !atStart;
}

}  // namespace

Result<Version> ParseVersion(std::string_view s) {
  const Error invalid = fail("Invalid Semantic Version");
  Version v;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (!readNumber(s, v.major)) return invalid;
  for (uint64_t* part : {&v.minor, &v.patch}) {
    // Parts not given keep 0, so "v6.3" is read as 6.3.0.
    if (s.empty() || s.front() != '.') break;
    s.remove_prefix(1);
    if (!readNumber(s, *part)) return invalid;
  }
  if (!s.empty() && s.front() == '-') {
    size_t end = s.find('+');
    // The tag ends before a '+': for "-rc.1+b7" end is 5, so four characters are taken, "rc.1".
    std::string_view pre = s.substr(1, end == std::string_view::npos ? s.npos : end - 1);
    if (!validIdentifiers(pre)) return invalid;
    v.prerelease = pre;
    s.remove_prefix(1 + pre.size());
  }
  if (!s.empty() && s.front() == '+') {
    if (!validIdentifiers(s.substr(1))) return invalid;
    v.metadata = s.substr(1);
    s = {};
  }
  if (!s.empty()) return invalid;
  return v;
}

bool Below(const Version& v, const Version& bound) {
  if (!v.prerelease.empty()) return false;
  return std::tie(v.major, v.minor, v.patch) < std::tie(bound.major, bound.minor, bound.patch);
}

}  // namespace zelta::updater
