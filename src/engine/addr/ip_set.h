#pragma once
// A set of IP addresses and CIDR ranges (a site's `ip_whitelist`), asked once
// per request, so lookups are binary searches over merged ranges.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zelta::engine {

class IpSet {
 public:
  IpSet() = default;

  // Builds the set from single addresses ("10.0.0.1", "::1") and ranges
  // ("10.0.0.0/8", "2001:db8::/32"); blank entries are skipped. Fails on the
  // first entry that is neither, naming it.
  static Result<IpSet> parse(const std::vector<std::string>& entries);
  // The same, but skips bad entries and appends each to `rejected`, so one
  // mistyped line does not drop a whole whitelist.
  static IpSet parseLenient(const std::vector<std::string>& entries,
                            std::vector<std::string>& rejected);

  // Whether the address (IPv4 or IPv6 literal) lies in the set. An
  // IPv4-mapped IPv6 address (::ffff:10.1.2.3) is looked up as IPv4; text
  // that is no address is in no set.
  bool contains(std::string_view addr) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  using U128 = unsigned __int128;

  // Adds one entry; false when it is not an address or range.
  bool add(std::string_view entry);
  // Sorts and merges the ranges, which makes a lookup one binary search.
  void seal();

  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;  // inclusive [first, last]
  std::vector<std::pair<U128, U128>> v6_;
};

}  // namespace zelta::engine
