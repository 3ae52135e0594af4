/*
 * Decides from method, status and headers alone whether the cache may serve a request and keep an
 * answer. Both judges read list headers through headerTokens, which folds repeated headers, letter
 * case and parameters into plain tokens. The names that judgeAnswer collects from Vary are request
 * headers, and varyValue gives such a header's value in a comparable form.
 */
#include "engine/cache/cacheability.h"
#include "engine/text.h"

#include <algorithm>
#include <cctype>

namespace zelta::engine {

namespace {

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

template <class F>
void eachPart(std::string_view value, F f) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = trimBlanks(value.substr(0, comma));
    if (!part.empty()) f(part);
    // Must come before the cut below: npos + 1 wraps to 0, and the loop would never advance.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> headerTokens(const CacheHeaders& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (!asciiIEquals(n, name)) continue;
    // A quoted argument may hold commas (no-cache="a, b"); such arguments are
    // rare enough that splitting them only yields stray tokens nobody reads.
    eachPart(v, [&](std::string_view part) {
      out.push_back(asciiLower(trimBlanks(part.substr(0, part.find('=')))));
    });
  }
  return out;
}

// Parts keep their order and parameters, so "br,gzip" and "gzip,br" differ. An absent header gives
// the empty text.
std::string varyValue(const CacheHeaders& headers, std::string_view name) {
  std::string out;
  for (const auto& [n, v] : headers) {
    if (!asciiIEquals(n, name)) continue;
    eachPart(v, [&](std::string_view part) {
      if (!out.empty()) out += ',';
      out += asciiLower(part);
    });
  }
  return out;
}

CacheUse judgeRequest(std::string_view method, const CacheHeaders& headers) {
  if (method != "GET" && method != "HEAD") return CacheUse::Bypass;
  for (const auto& [n, v] : headers)
    if (asciiIEquals(n, "authorization")) return CacheUse::Bypass;
  std::vector<std::string> cc = headerTokens(headers, "cache-control");
  // Tested before no-cache, so a request that carries both stores nothing.
  if (has(cc, "no-store")) return CacheUse::Bypass;
  if (has(cc, "no-cache") || has(headerTokens(headers, "pragma"), "no-cache"))
    return CacheUse::Refresh;
  return CacheUse::Lookup;
}

AnswerVerdict judgeAnswer(int status, const CacheHeaders& headers) {
  AnswerVerdict v;
  if (status != 200 && status != 301 && status != 404) {
    v.reason = "status " + std::to_string(status);
    return v;
  }
  for (const auto& [n, val] : headers) {
    if (asciiIEquals(n, "set-cookie")) {
      v.reason = "Set-Cookie";
      return v;
    }
  }
  for (const std::string& t : headerTokens(headers, "cache-control")) {
    // Tokens have lost their arguments, so no-cache="x" refuses the whole answer too. Other
    // directives, such as max-age, do not change the verdict.
    if (t == "private" || t == "no-store" || t == "no-cache") {
      v.reason = "Cache-Control " + t;
      return v;
    }
  }
  for (std::string& name : headerTokens(headers, "vary")) {
    if (name == "*") {
      v.reason = "Vary *";
      // A star may follow ordinary names, which must not remain in a refusal.
      v.vary.clear();
      return v;
    }
    if (!has(v.vary, name)) v.vary.push_back(std::move(name));
  }
  // Sorted and free of duplicates, so the same names in another order give the same list.
  std::sort(v.vary.begin(), v.vary.end());
  v.store = true;
  return v;
}

}  // namespace zelta::engine
