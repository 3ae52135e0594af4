#pragma once
// The client address of a request, taken from the connection or, for a site
// behind a proxy or CDN, from a header the site names (`ip_source`,
// `ip_header`, `ip_order`).

#include <functional>
#include <string>
#include <string_view>

namespace zelta::engine {

struct ClientAddrRule {
  // "remote_addr" (also empty or unknown), "x-forwarded-for" or "header";
  // letter case does not matter.
  std::string source;
  // The header read when `source` is "header".
  std::string header;
  // Which address of the list, counted from the left (1 = the leftmost);
  // values below 1 count as 1.
  int order = 1;
};

// The client address for `rule`, in canonical text form. `peer` is the
// connection's address, given back unchanged whenever the header is missing,
// too short or holds no valid address at that position. `header` returns the
// value of a header by its lower-case name, or null when absent; a header
// sent more than once must come joined with ", ", as one list.
std::string clientAddress(
    const ClientAddrRule& rule, std::string_view peer,
    const std::function<const std::string*(std::string_view lowerName)>& header);

// The address in one list entry: an IPv4 or IPv6 literal, optionally with a
// port ("1.2.3.4:80", "[::1]:80", "[::1]"), surrounding blanks ignored.
// Empty when the entry holds none.
std::string addressOfEntry(std::string_view entry);

}  // namespace zelta::engine
