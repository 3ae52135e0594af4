#include "engine/cache/cacheability.h"

#include <algorithm>
#include <cctype>

namespace zelta::engine {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

template <class F>
void eachPart(std::string_view value, F f) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = trim(value.substr(0, comma));
    if (!part.empty()) f(part);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> headerTokens(const CacheHeaders& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (!iequals(n, name)) continue;
    // A quoted argument may hold commas (no-cache="a, b"); such arguments are
    // rare enough that splitting them only yields stray tokens nobody reads.
    eachPart(v, [&](std::string_view part) {
      out.push_back(lower(trim(part.substr(0, part.find('=')))));
    });
  }
  return out;
}

std::string varyValue(const CacheHeaders& headers, std::string_view name) {
  std::string out;
  for (const auto& [n, v] : headers) {
    if (!iequals(n, name)) continue;
    eachPart(v, [&](std::string_view part) {
      if (!out.empty()) out += ',';
      out += lower(part);
    });
  }
  return out;
}

CacheUse judgeRequest(std::string_view method, const CacheHeaders& headers) {
  if (method != "GET" && method != "HEAD") return CacheUse::Bypass;
  for (const auto& [n, v] : headers)
    if (iequals(n, "authorization")) return CacheUse::Bypass;
  std::vector<std::string> cc = headerTokens(headers, "cache-control");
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
    if (iequals(n, "set-cookie")) {
      v.reason = "Set-Cookie";
      return v;
    }
  }
  for (const std::string& t : headerTokens(headers, "cache-control")) {
    if (t == "private" || t == "no-store" || t == "no-cache") {
      v.reason = "Cache-Control " + t;
      return v;
    }
  }
  for (std::string& name : headerTokens(headers, "vary")) {
    if (name == "*") {
      v.reason = "Vary *";
      v.vary.clear();
      return v;
    }
    if (!has(v.vary, name)) v.vary.push_back(std::move(name));
  }
  std::sort(v.vary.begin(), v.vary.end());
  v.store = true;
  return v;
}

}  // namespace zelta::engine
