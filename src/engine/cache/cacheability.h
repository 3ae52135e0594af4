#pragma once
// Whether a request may be answered from the CDN cache and whether an answer
// may be kept: pure functions of the method, status and headers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelta::engine {

// Header name and value, in the order of the message. Names in any case.
using CacheHeaders = std::vector<std::pair<std::string, std::string>>;

enum class CacheUse {
  Bypass,   // go to the upstream, store nothing
  Lookup,   // answer from the cache when it can
  Refresh,  // the client asked for a fresh answer: fetch it and store it
};

// GET and HEAD only; never with Authorization; Cache-Control no-store
// bypasses; Cache-Control or Pragma no-cache refreshes.
CacheUse judgeRequest(std::string_view method, const CacheHeaders& headers);

struct AnswerVerdict {
  bool store = false;
  std::string reason;             // why not, for logs and tests
  std::vector<std::string> vary;  // request headers that select the variant, lower case
};

// Status 200, 301 or 404; no Set-Cookie; no Cache-Control private, no-store
// or no-cache; no Vary "*". Every other Vary name is honoured.
AnswerVerdict judgeAnswer(int status, const CacheHeaders& headers);

// The comma-separated tokens of every `name` header, lower case, without
// their parameters ("max-age=60" gives "max-age").
std::vector<std::string> headerTokens(const CacheHeaders& headers, std::string_view name);

// The value of every `name` header joined by ",", each comma-separated part
// trimmed and lower case: "gzip, br" and "GZIP,br" select the same variant.
std::string varyValue(const CacheHeaders& headers, std::string_view name);

}  // namespace zelta::engine
