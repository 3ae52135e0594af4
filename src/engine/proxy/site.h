#pragma once
// A protected site as the request path sees it, and the immutable snapshot of
// all sites that one configuration generation serves. Built on the watcher's
// thread from database rows; read by every I/O thread without locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/addr/client_address.h"
#include "engine/addr/ip_set.h"
#include "engine/upstream/balancer.h"
#include "engine/upstream/upstream_group.h"

namespace zelta::engine {

struct SiteRow;

// What the engine does with a request that a rule matched.
enum class SiteMode {
  Protect,    // "protect" (and an empty or unknown value): answer 403 and log
  Monitor,    // "monitor": log and let it pass
  Challenge,  // "challenge": send the client to the captcha, let it pass once solved
  Off,        // "off": no inspection
};
SiteMode parseSiteMode(std::string_view text);

struct Site {
  int64_t id = 0;
  int64_t uid = 0;
  std::string host;  // lower case, as routed
  std::string mode;
  std::string rules;  // the selection's JSON text
  SiteMode protection = SiteMode::Protect;
  std::vector<int64_t> ruleIds;  // the selection, in its order
  UpstreamGroup upstream;
  // One per server of `upstream.servers`, shared with the snapshots before and
  // after this one, so a server found failing stays skipped across a reload.
  std::vector<std::shared_ptr<ServerHealth>> health;
  std::shared_ptr<Balancer> balancer;
  ClientAddrRule addrRule;
  IpSet ipWhitelist;
  std::vector<std::string> urlWhitelist;
  std::optional<std::string> denyPage;
  bool websocket = false;
  bool skipCache = false;

  // Whether the request path `path` (without the query) is on the URL
  // whitelist: equal to an entry, or below it ("/api/open" covers
  // "/api/open/x", not "/api/openly"; an entry ending in "/" or "*" covers
  // everything that starts with it).
  bool urlWhitelisted(std::string_view path) const;
};

class Snapshot {
 public:
  // The site serving `host` (lower case, without port): the exact name, else
  // a wildcard site "*.<parent>" one label up.
  const Site* find(std::string_view host) const;
  std::size_t size() const { return byHost_.size(); }

  // Builds the snapshot; rows that cannot be served (an upstream text that
  // does not read, a duplicate host) are left out and described in `problems`.
  // `healthOf` gives the shared health record of a server key "host:port".
  static std::shared_ptr<const Snapshot> build(
      const std::vector<SiteRow>& rows,
      const std::function<std::shared_ptr<ServerHealth>(const std::string&)>& healthOf,
      std::vector<std::string>* problems);

 private:
  std::unordered_map<std::string, std::shared_ptr<const Site>> byHost_;
};

// Lower-cases a Host value and drops its port ("Example.COM:8080" ->
// "example.com", "[::1]:80" -> "::1").
std::string normalHost(std::string_view host);

}  // namespace zelta::engine
