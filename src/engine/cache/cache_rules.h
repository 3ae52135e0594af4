#pragma once
// Which answers the CDN cache keeps, and for how long: the enabled rows of
// waf_cdn of one configuration generation, indexed by host.
//
// A row's `uri` is read as:
//   "/static/" or "/static/*"  prefix: every path that starts with "/static/"
//   "*"                        every path of the host
//   "~\.(css|js)$"             a PCRE2 pattern searched in the path (anchor it
//                              with ^ and $ where you mean the whole path)
//   "/index.html"              exactly that path
// The query string takes no part in matching (it is part of the cache key).
// Of several rows of one host: an exact path wins, then the first pattern that
// matches (lowest id), then the longest prefix, as nginx chooses locations.
// A row whose `host` is "*.example.com" covers the names one label under
// example.com, for the paths that the rows of the name itself do not cover.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/store/config_rows.h"

namespace zelta::engine {

// "3600", "30s", "10m", "2h", "1d": a whole number of seconds or of the unit;
// from 1 second to 365 days. Empty when the text is none of these.
std::optional<std::chrono::seconds> parseCacheTime(std::string_view text);

class PathPattern;

struct CacheRule {
  enum class Kind { Exact, Prefix, Pattern };
  int64_t id = 0;    // the waf_cdn row
  std::string host;  // lower case, as the row names it
  std::string uri;   // the row's text
  Kind kind = Kind::Exact;
  std::string path;  // the exact path or the prefix (empty: every path)
  std::chrono::seconds ttl{0};
  std::shared_ptr<const PathPattern> pattern;  // Kind::Pattern only
};

class CacheRules {
 public:
  CacheRules() = default;
  // The enabled rows; a row with a bad `uri` or `cache_time` is left out and
  // named in problems().
  static CacheRules build(const std::vector<CdnRow>& rows);

  // The rule covering `path` (without the query) on `host` (with or without
  // a port, any letter case), or null.
  const CacheRule* match(std::string_view host, std::string_view path) const;

  bool empty() const { return hosts_.empty(); }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct HostRules {
    std::vector<CacheRule> exact;     // by path
    std::vector<CacheRule> patterns;  // by id
    std::vector<CacheRule> prefixes;  // longest first
  };
  static const CacheRule* matchHost(const HostRules& h, std::string_view path);

  std::unordered_map<std::string, HostRules> hosts_;
  std::vector<std::string> problems_;
};

// The host part of a Host header: lower case, without the port.
std::string cacheHost(std::string_view host);

}  // namespace zelta::engine
