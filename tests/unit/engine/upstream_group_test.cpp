/*
 * Runs parseUpstream on small JSON texts and checks the balancing kind, TLS flag, server list and
 * warning it returns, or the exact error text. Each text carries "type", "scheme" and "servers",
 * and the failure table shows that leaving one out is an error. An unknown type is tolerated with
 * a warning, while an unknown scheme is refused. Results are checked with ok() first, because the
 * fields are reached through the result only on success.
 */
#include "engine/upstream/upstream_group.h"

#include <gtest/gtest.h>

using zelta::engine::BalanceKind;
using zelta::engine::parseUpstream;

TEST(UpstreamGroup, ReadsTheColumnAsTheConsoleWritesIt) {
  auto s = parseUpstream(
      R"({ "type":"chash", "scheme":"https", "servers": { "10.0.0.2:8080":2,"[::1]:80":1,"10.0.0.1:80":-4 } })");
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_EQ(s->kind, BalanceKind::ClientHash);
  EXPECT_TRUE(s->tls);
  EXPECT_EQ(s->type, "chash");
  EXPECT_EQ(s->scheme, "https");
  EXPECT_EQ(s->warning, "");
  ASSERT_EQ(s->servers.size(), 3u);  // in text order, not sorted
  EXPECT_EQ(s->servers[0].host, "10.0.0.2");
  EXPECT_EQ(s->servers[0].port, 8080);
  EXPECT_EQ(s->servers[0].weight, 2);
  EXPECT_EQ(s->servers[0].key, "10.0.0.2:8080");
  // The brackets are removed from the host, so "[::1]:80" gives "::1", but the key keeps the
  // server exactly as written.
  EXPECT_EQ(s->servers[1].host, "::1");
  EXPECT_EQ(s->servers[1].port, 80);
  EXPECT_EQ(s->servers[1].key, "[::1]:80");
  EXPECT_EQ(s->servers[2].weight, 1);  // weights below 1 count as 1
}

TEST(UpstreamGroup, TypeAndScheme) {
  struct Case {
    const char* type;
    const char* scheme;
    BalanceKind kind;
    bool tls;
    bool warned;
  };
  // Type and scheme are matched without regard to letter case, and empty strings stand for round
  // robin without TLS. An unknown type also falls back to round robin, so only the warning tells
  // it apart from a chosen one.
  const Case cases[] = {
      {"roundrobin", "http", BalanceKind::RoundRobin, false, false},
      {"", "", BalanceKind::RoundRobin, false, false},
      {"RoundRobin", "HTTPS", BalanceKind::RoundRobin, true, false},
      {"CHASH", "http", BalanceKind::ClientHash, false, false},
      {"ip_hash", "http", BalanceKind::RoundRobin, false, true},
  };
  for (const auto& c : cases) {
    // The values are pasted in without escaping, so a case holding a quote or a backslash would
    // change the JSON itself.
    std::string text = std::string(R"({ "type":")") + c.type + R"(", "scheme":")" + c.scheme +
                       R"(", "servers": { } })";
    auto s = parseUpstream(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.err();
    EXPECT_EQ(s->kind, c.kind) << text;
    EXPECT_EQ(s->tls, c.tls) << text;
    EXPECT_EQ(!s->warning.empty(), c.warned) << text;
    EXPECT_TRUE(s->servers.empty());
  }
  // The loop only checks whether a warning is present; its wording is pinned here.
  auto s = parseUpstream(R"({ "type":"ip_hash", "scheme":"http", "servers": { } })");
  EXPECT_EQ(s->warning, "unknown upstream type \"ip_hash\", balancing by round robin");
}

// A weight may be a quoted number: "3" must give the integer 3, just as a bare 3 would.
TEST(UpstreamGroup, WeightWrittenAsText) {
  auto s = parseUpstream(R"({"type":"","scheme":"","servers":{"1.2.3.4:80":"3"}})");
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_EQ(s->servers[0].weight, 3);
}

TEST(UpstreamGroup, Failures) {
  struct Case {
    const char* text;
    const char* err;
  };
  // Ports 0 and 65536 sit just outside the valid range of 1 to 65535. "::1:80" is refused because
  // without brackets the 80 could be the last group of the address. The weight 3000000000 is a
  // whole number but exceeds 2147483647, so it gets a different message from 1.5 or "x". Messages
  // about a server quote its key, so a bad entry can be found in a long list.
  const Case cases[] = {
      {"", "upstream: malformed JSON"},
      {R"({ "type":"a"b", "scheme":"http", "servers": { } })", "upstream: malformed JSON"},
      {"[1]", "upstream: not a JSON object"},
      {R"({"scheme":"http","servers":{}})", "upstream: missing \"type\""},
      {R"({"type":"","servers":{}})", "upstream: missing \"scheme\""},
      {R"({"type":"","scheme":""})", "upstream: missing \"servers\""},
      {R"({"type":1,"scheme":"","servers":{}})", "upstream: \"type\" is not a string"},
      {R"({"type":"","scheme":"","servers":[]})", "upstream: \"servers\" is not an object"},
      {R"({"type":"","scheme":"ftp","servers":{}})", "upstream: unknown scheme \"ftp\""},
      {R"({"type":"","scheme":"","servers":{"1.2.3.4":1}})",
       "upstream server \"1.2.3.4\": missing port"},
      {R"({"type":"","scheme":"","servers":{"1.2.3.4:0":1}})",
       "upstream server \"1.2.3.4:0\": bad port \"0\""},
      {R"({"type":"","scheme":"","servers":{"1.2.3.4:65536":1}})",
       "upstream server \"1.2.3.4:65536\": bad port \"65536\""},
      {R"({"type":"","scheme":"","servers":{"1.2.3.4:8x":1}})",
       "upstream server \"1.2.3.4:8x\": bad port \"8x\""},
      {R"({"type":"","scheme":"","servers":{"::1:80":1}})",
       "upstream server \"::1:80\": an IPv6 address must stand in brackets"},
      {R"({"type":"","scheme":"","servers":{"[::1]80":1}})",
       "upstream server \"[::1]80\": missing port"},
      {R"({"type":"","scheme":"","servers":{"[::1:80":1}})",
       "upstream server \"[::1:80\": missing ']'"},
      {R"({"type":"","scheme":"","servers":{"backend:80":1}})",
       "upstream server \"backend:80\": host is not an IP address"},
      {R"({"type":"","scheme":"","servers":{"1.2.3.4:80":1.5}})",
       "upstream server \"1.2.3.4:80\": weight 1.5 is not an integer"},
      {R"({"type":"","scheme":"","servers":{"1.2.3.4:80":"x"}})",
       "upstream server \"1.2.3.4:80\": weight \"x\" is not an integer"},
      {R"({"type":"","scheme":"","servers":{"1.2.3.4:80":3000000000}})",
       "upstream server \"1.2.3.4:80\": weight 3000000000 is too large"},
  };
  for (const auto& c : cases) {
    auto s = parseUpstream(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.err(), c.err) << c.text;
  }
}
