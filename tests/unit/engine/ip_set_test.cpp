/*
 * Checks membership in a set of IPv4 and IPv6 addresses and ranges. Sets are built either by
 * parse, which fails as a whole on a bad entry, or by parseLenient, which keeps the good entries
 * and hands back the others. Lookups take text, and text that isn't an address is simply not in
 * the set.
 */
#include "engine/addr/ip_set.h"

#include <gtest/gtest.h>

using zelta::engine::IpSet;

TEST(IpSet, Membership) {
  auto set = IpSet::parse({"10.0.0.0/8", " 192.168.1.7 ", "172.16.5.9/16", "2001:db8::/32", "::1",
                           "", "100.64.0.0/31", "100.64.0.2/31", "::ffff:198.51.100.0/120"});
  ASSERT_TRUE(set.ok()) << set.err();
  struct Case {
    const char* addr;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"192.168.1.6", false},
      {"172.16.0.0", true},  // host bits of the entry ignored
      {"172.16.255.255", true},
      {"172.17.0.0", false},
      {"100.64.0.3", true},  // adjacent ranges merged
      {"100.64.0.4", false},
      {"::ffff:10.1.2.3", true},  // IPv4-mapped client against an IPv4 entry
      {"::ffff:11.1.2.3", false},
      {"198.51.100.200", true},  // IPv4-mapped entry against an IPv4 client
      {"2001:db8::1", true},
      {"2001:0db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db9::", false},
      {"::1", true},
      {"::2", false},
      {"::10.1.2.3", false},  // IPv4-compatible is not IPv4-mapped
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set->contains(c.addr), c.in) << c.addr;
  EXPECT_FALSE(IpSet().contains("10.0.0.1"));
  EXPECT_TRUE(IpSet().empty());
}

TEST(IpSet, WholeSpaceAndOverlaps) {
  auto all = IpSet::parse({"0.0.0.0/0", "10.0.0.0/8", "::/0", "2001:db8::/32"});
  ASSERT_TRUE(all.ok()) << all.err();
  for (const char* a :
       {"0.0.0.0", "255.255.255.255", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "10.9.9.9"})
    EXPECT_TRUE(all->contains(a)) << a;

  auto top = IpSet::parse({"255.255.255.0/24", "255.255.255.255", "1.0.0.0/8", "1.2.0.0/16"});
  ASSERT_TRUE(top.ok()) << top.err();
  EXPECT_TRUE(top->contains("255.255.255.255"));
  EXPECT_TRUE(top->contains("1.200.0.1"));
  EXPECT_FALSE(top->contains("2.0.0.0"));
  EXPECT_FALSE(top->contains("255.255.254.255"));
}

TEST(IpSet, BadEntries) {
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8",
                          "10.0.0/8", "example.com", "10.0.0.1-10.0.0.9", "1.2.3.4/8/8"}) {
    // A valid entry comes first, so the message has to single out the bad one.
    auto r = IpSet::parse({"10.0.0.1", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.err(), std::string("bad address or range \"") + bad + "\"");
  }
  std::vector<std::string> rejected;
  // Rejected entries come back trimmed and in input order, and "::1" shows that loading continues
  // after them.
  auto lenient = IpSet::parseLenient({"10.0.0.1", " oops ", "10.0.0.0/40", "::1"}, rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"oops", "10.0.0.0/40"}));
  EXPECT_TRUE(lenient.contains("10.0.0.1"));
  EXPECT_TRUE(lenient.contains("::1"));
  EXPECT_FALSE(lenient.contains("10.0.0.2"));
}
