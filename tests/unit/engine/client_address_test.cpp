/*
 * Checks how a client's address is chosen from the peer address and the request headers, and how
 * one header entry is turned into an address. The first test runs rules through a helper that
 * serves headers from a map, and expects the peer address back wherever a rule yields no valid
 * address. The second passes entries straight to the parser, where an empty result means the entry
 * was refused.
 */
#include "engine/addr/client_address.h"

#include <gtest/gtest.h>

#include <map>

using zelta::engine::addressOfEntry;
using zelta::engine::clientAddress;
using zelta::engine::ClientAddrRule;

namespace {

constexpr const char* kPeer = "192.0.2.7";

std::string addressWith(const ClientAddrRule& rule,
                        const std::map<std::string, std::string, std::less<>>& headers) {
  // The map's keys are lower case and this lookup is case-sensitive, so the rules spelled
  // "X-Forwarded-For" and "X-Real-IP" pass only if clientAddress lowers the name before asking.
  // The returned pointer refers into the map, and nullptr means the header is absent.
  return clientAddress(rule, kPeer, [&](std::string_view name) -> const std::string* {
    // std::less<> in the map type lets find take a string_view; with the default comparator this
    // would not compile.
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  });
}

}  // namespace

TEST(ClientAddress, SourceOrderAndFallbacks) {
  // The X-Forwarded-For value holds six entries counted from the left. The empty one between the
  // two commas keeps its place as number 5, so order 6 reaches the bracketed address.
  const std::map<std::string, std::string, std::less<>> headers = {
      {"x-forwarded-for", "203.0.113.1, 10.0.0.2 ,  2001:DB8::0001 ,junk,, [2001:db8::9]:443"},
      {"x-real-ip", " 198.51.100.4:8080 "},
      {"cdn-src-ip", "not-an-address"},
      {"x-mapped", "::ffff:1.2.3.4"},
  };
  struct Case {
    ClientAddrRule rule;
    const char* want;
  };
  // A bad entry gives the peer address, not the next good entry: order 4 lands on "junk" and does
  // not move on to entry 6.
  const Case cases[] = {
      {{"remote_addr", "", 1}, kPeer},
      {{"", "", 3}, kPeer},
      {{"something-else", "x-real-ip", 1}, kPeer},
      {{"x-forwarded-for", "", 1}, "203.0.113.1"},
      {{"X-Forwarded-For", "", 2}, "10.0.0.2"},
      {{"x-forwarded-for", "", 0}, "203.0.113.1"},  // below 1 counts as 1
      {{"x-forwarded-for", "", -5}, "203.0.113.1"},
      {{"x-forwarded-for", "", 3}, "2001:db8::1"},  // canonical form
      {{"x-forwarded-for", "", 4}, kPeer},          // not an address
      {{"x-forwarded-for", "", 5}, kPeer},          // empty entry
      {{"x-forwarded-for", "", 6}, "2001:db8::9"},  // brackets and port removed
      {{"x-forwarded-for", "", 7}, kPeer},          // past the end
      {{"x-forwarded-for", "", 1 << 30}, kPeer},
      {{"header", "X-Real-IP", 1}, "198.51.100.4"},  // name in any case, port removed
      {{"header", " x-real-ip ", 1}, "198.51.100.4"},
      {{"header", "x-real-ip", 2}, kPeer},
      {{"header", "cdn-src-ip", 1}, kPeer},
      {{"header", "x-absent", 1}, kPeer},
      {{"header", "", 1}, kPeer},
      {{"header", "x-mapped", 1}, "::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressWith(c.rule, headers), c.want)
        << c.rule.source << " / " << c.rule.header << " / " << c.rule.order;
  }
  // No X-Forwarded-For at all.
  EXPECT_EQ(addressWith({"x-forwarded-for", "", 1}, {}), kPeer);
}

TEST(ClientAddress, Entries) {
  struct Case {
    const char* entry;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"\t1.2.3.4 ", "1.2.3.4"},
      {"1.2.3.4:65535", "1.2.3.4"},
      {"[::1]", "::1"},
      {"[::1]:80", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1.2.3.4:", ""},
      {"1.2.3.4:http", ""},
      {"[::1]x", ""},
      {"[1.2.3.4]", ""},
      {"[::1", ""},
      {"1.2.3", ""},
      {"256.1.1.1", ""},
      {"fe80::1%eth0", ""},
      {"unknown", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addressOfEntry(c.entry), c.want) << c.entry;
}
