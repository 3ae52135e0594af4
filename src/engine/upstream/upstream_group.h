#pragma once
// The `upstream` column of a site: where the engine forwards its traffic,
// with which scheme and how it balances between the servers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zelta::engine {

enum class BalanceKind {
  RoundRobin,  // smooth weighted round robin ("roundrobin")
  ClientHash,  // one client, one server, by the client address ("chash")
};

struct UpstreamServer {
  std::string host;  // an IP literal, without brackets
  std::uint16_t port = 0;
  int weight = 1;   // at least 1
  std::string key;  // "host:port" as written in the column, e.g. "[::1]:8080"
};

struct UpstreamGroup {
  BalanceKind kind = BalanceKind::RoundRobin;
  std::string type;    // as stored
  bool tls = false;    // scheme "https"
  std::string scheme;  // as stored
  // In the column's order; may be empty (the site has nowhere to go).
  std::vector<UpstreamServer> servers;
  // Set when `type` named no known kind and round robin stands in for it.
  std::string warning;
};

// Reads the column's JSON text. Fails on malformed JSON, a missing "type",
// "scheme" or "servers", an unknown scheme, a server name that is not
// IP:port, or a weight that is not an integer.
Result<UpstreamGroup> parseUpstream(std::string_view text);

}  // namespace zelta::engine
