/*
 * Checks how CdnRow entries become cache rules, which rule a host and path get, and how the body
 * of a purge request is parsed. CacheRules::build leaves out rows it cannot use and lists them in
 * problems(), and match then looks a host and path up among the rest. The matching test checks
 * first that no row was left out, since a dropped row would otherwise look like a fault in
 * matching. Parsing of cache times and purge bodies is tested on its own, without building rules.
 */
#include <gtest/gtest.h>

#include "engine/cache/cache_rules.h"
#include "engine/cache/purge.h"

using namespace zelta::engine;
using namespace std::chrono_literals;

namespace {

CdnRow row(int64_t id, std::string host, std::string uri, std::string time = "60",
           bool enable = true) {
  CdnRow r;
  r.Id = id;
  r.Host = std::move(host);
  r.Uri = std::move(uri);
  r.CacheTime = std::move(time);
  r.Enable = enable;
  return r;
}

}  // namespace

TEST(CacheRules, CacheTimeForms) {
  struct Case {
    const char* text;
    long long seconds;  // -1: refused
  };
  // The longest time taken is 365 days: 365d passes and 366d is refused. Spaces around the text
  // are dropped, but one inside, as in "1 h", is refused, and so are zero, signs and fractions.
  const Case cases[] = {
      {"3600", 3600}, {" 3600 ", 3600},    {"30s", 30},   {"10m", 600},
      {"2h", 7200},   {"1d", 86400},       {"1D", 86400}, {"365d", 365 * 86400},
      {"366d", -1},   {"0", -1},           {"", -1},      {"s", -1},
      {"-5", -1},     {"1.5h", -1},        {"10w", -1},   {"1 h", -1},
      {"abc", -1},    {"99999999999", -1}, {"+5", -1},
  };
  for (const auto& c : cases) {
    auto t = parseCacheTime(c.text);
    if (c.seconds < 0) {
      EXPECT_FALSE(t) << c.text;
    } else {
      // A refused text turns into 0 here, a value that no accepted case expects, so a wrong
      // refusal fails the comparison instead of reading an empty result.
      EXPECT_EQ(t.value_or(0s).count(), c.seconds) << c.text;
    }
  }
}

TEST(CacheRules, MatchingTable) {
  std::vector<CdnRow> rows = {
      row(1, "www.example.com", "/"),                   // the whole site, as a prefix
      row(2, "www.example.com", "/static/"),            // longer prefix
      row(3, "www.example.com", "/static/img/*"),       // star form of a prefix
      row(4, "www.example.com", "/index.html"),         // exact
      row(5, "www.example.com", "~\\.(css|js)$"),       // pattern
      row(6, "www.example.com", "~^/static/big/"),      // later pattern
      row(7, "www.example.com", "/off/", "60", false),  // disabled
      row(8, "*.example.org", "*"),                     // wildcard host, every path
      row(9, "api.example.org", "/v1"),                 // the host's own exact row
      row(10, "Mixed.Example.NET ", " /a/ "),           // case and spaces
  };
  CacheRules rules = CacheRules::build(rows);
  EXPECT_TRUE(rules.problems().empty());
  struct Case {
    const char* host;
    const char* path;
    int64_t id;  // 0: no rule
  };
  // A pattern or an exact path beats a prefix, and among prefixes the longest wins. For example
  // /static/img/a.png fits the prefixes of rows 1, 2 and 3 and gets 3, while /static/app.js fits
  // rows 1 and 2 but gets 5, the pattern for css and js.
  const Case cases[] = {
      {"www.example.com", "/index.html", 4},
      {"www.example.com", "/index.html?x=1", 4},  // query ignored
      {"www.example.com", "/index.htm", 1},
      {"www.example.com", "/static/a.png", 2},
      {"www.example.com", "/static/img/a.png", 3},
      {"www.example.com", "/static/img", 2},        // shorter than the star prefix
      {"www.example.com", "/static/app.js", 5},     // a pattern beats a prefix
      {"www.example.com", "/static/big/x.css", 5},  // first pattern by id
      {"www.example.com", "/static/big/x.bin", 6},
      {"www.example.com", "/app.js?v=2", 5},     // the query is not seen by patterns
      {"WWW.Example.COM:8080", "/static/x", 2},  // port and case of the Host header
      {"www.example.com.", "/static/x", 2},      // trailing dot
      {"www.example.com", "/off/x", 1},          // disabled row falls to "/"
      {"example.com", "/static/x", 0},
      {"a.example.org", "/anything", 8},
      {"api.example.org", "/v1", 9},
      {"api.example.org", "/v2", 8},  // own rows miss: the wildcard
      {"a.b.example.org", "/x", 0},   // one label only, as sites
      {"example.org", "/x", 0},
      {"mixed.example.net", "/a/b", 10},
      {"mixed.example.net", "/a", 0},
  };
  for (const auto& c : cases) {
    const CacheRule* r = rules.match(c.host, c.path);
    // A null result is compared as id 0, which is why no row in the table may have that id.
    EXPECT_EQ(r ? r->id : 0, c.id) << c.host << " " << c.path;
  }
  EXPECT_EQ(rules.match("www.example.com", "/index.html")->ttl, 60s);
}

TEST(CacheRules, BadEntriesAreLeftOutAndReported) {
  CacheRules rules = CacheRules::build({
      row(1, "a.com", "/x/", "soon"), row(2, "a.com", "~(unclosed"), row(3, "a.com", "relative/"),
      row(4, "", "/"), row(5, "a.com", ""), row(6, "a.com", "/ok/", "2h"),
      row(7, "a.com", "/off/", "bad", false),  // disabled rows are not judged
  });
  // Rows 1 to 5 have one fault each: a bad time, a broken pattern, a path without its leading
  // slash, an empty host and an empty path. Row 6 is good and row 7 is disabled, which leaves five
  // problems, listed in the order of the rows.
  ASSERT_EQ(rules.problems().size(), 5u);
  EXPECT_NE(rules.problems()[0].find("cdn entry 1"), std::string::npos);
  EXPECT_NE(rules.problems()[0].find("bad cache_time \"soon\""), std::string::npos);
  EXPECT_NE(rules.problems()[1].find("bad pattern"), std::string::npos);
  EXPECT_EQ(rules.match("a.com", "/x/y"), nullptr);
  // Bad rows do not take the rest of their host with them: row 6 still matches. The pointer is
  // asserted before the next line reads through it.
  ASSERT_NE(rules.match("a.com", "/ok/y"), nullptr);
  EXPECT_EQ(rules.match("a.com", "/ok/y")->ttl, 2h);
}

TEST(CacheRules, PatternThatBacktracksBadlyDoesNotHang) {
  CacheRules rules = CacheRules::build({row(1, "a.com", "~^(a+)+$")});
  std::string path = "/" + std::string(5000, 'a') + "!";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rules.match("a.com", path), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(CachePurge, BodyForms) {
  struct Case {
    const char* body;
    bool all;
    const char* host;
    const char* prefix;
    const char* err;  // a part of the error text, or null
  };
  const Case cases[] = {
      {R"({"host":"www.example.com","uri":"/static/"})", false, "www.example.com", "/static/", 0},
      {R"({"host":" WWW.Example.com ","uri":" /static/* "})", false, "www.example.com", "/static/",
       0},
      {R"({"host":"www.example.com"})", false, "www.example.com", "", 0},
      {R"({"host":"www.example.com","uri":""})", false, "www.example.com", "", 0},
      {R"({"Host":"a.com","URI":"/x"})", false, "a.com", "/x", 0},
      {R"({"all":true})", true, "", "", 0},
      {R"({"all":false,"host":"a.com"})", false, "a.com", "", 0},
      {R"({"host":"a.com")", false, "", "", "purge: bad JSON: "},
      {"", false, "", "", "purge: bad JSON: "},
      {R"(["a.com"])", false, "", "", "purge: the body must be a JSON object"},
      {R"({"uri":"/x"})", false, "", "", "purge: host missing"},
      {R"({"host":"  "})", false, "", "", "purge: host missing"},
      {R"({"host":null})", false, "", "", "purge: host missing"},
      {R"({"host":5})", false, "", "", "purge: host must be a text"},
      {R"({"host":"a.com","uri":7})", false, "", "", "purge: uri must be a text"},
      {R"({"host":"a.com","uri":"static/"})", false, "", "", "purge: uri must start with /"},
      {R"({"all":"yes"})", false, "", "", "purge: all must be true or false"},
  };
  for (const auto& c : cases) {
    auto r = parsePurge(c.body);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.body;
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // It leaves open what the JSON parser adds after "bad JSON: ".
      EXPECT_EQ(r.err().rfind(c.err, 0), 0u) << c.body << " -> " << r.err();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << " -> " << r.err();
    EXPECT_EQ(r->all, c.all) << c.body;
    EXPECT_EQ(r->host, c.host) << c.body;
    EXPECT_EQ(r->prefix, c.prefix) << c.body;
  }
}
