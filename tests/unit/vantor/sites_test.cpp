/*
 * Pins both directions of the site record conversion: console JSON is decoded and turned into a
 * table row by json2db, and db2json turns a stored row back into the console's record. The two
 * meet in the upstream column, where type, scheme and servers share one text that upstreamText
 * builds and db2json takes apart. Most tests are tables of literal inputs with the exact text or
 * error expected, so a change of one space or one word of a message fails them. The last two tests
 * cover splitting a host from its port and the engine client's URL and reply helpers.
 */
#include <gtest/gtest.h>

#include "vantor/api/sites.h"
#include "vantor/engine/engine_client.h"

namespace zelta::vantor::api {
namespace {

// Decoding has to succeed even for bodies whose lists or servers have the wrong type, because
// those errors are expected from json2db later. EXPECT rather than ASSERT is used since a fatal
// assertion can't stand in a function that returns a value; after a failed decode the caller still
// gets a record.
JsonSite decodeSite(std::string_view text) {
  JsonSite s;
  EXPECT_TRUE(json::decode(text, s)) << text;
  return s;
}

// Compares the whole text, spaces included. An empty server list still leaves one space between
// its braces, and entries are joined by a bare comma. Ports and weights are written as given, so
// weight 0 and weight -1 both stay in the text.
TEST(Upstream, TextBuiltCharacterForCharacter) {
  struct Case {
    std::vector<JsonServer> servers;
    const char* type;
    const char* scheme;
    const char* want;
  };
  const Case cases[] = {
      {{{"10.0.0.1", 80, 1}, {"10.0.0.2", 8080, 2}},
       "T",
       "S",
       R"({ "type":"T", "scheme":"S", "servers": { "10.0.0.1:80":1,"10.0.0.2:8080":2 } })"},
      {{}, "T", "S", R"({ "type":"T", "scheme":"S", "servers": { } })"},
      // Host names dropped silently; IPv6 in brackets, given with or without them.
      {{{" 10.0.0.1 ", 80, 1}, {"backend.local", 80, 3}, {"::1", 8080, 5}, {"[[fe80::2]]", 1, 0}},
       "",
       "",
       R"({ "type":"", "scheme":"", "servers": { "10.0.0.1:80":1,"[::1]:8080":5,"[fe80::2]:1":0 } })"},
      // Not address literals: leading zeros, a zone, an empty text.
      {{{"010.0.0.1", 1, 1}, {"fe80::1%eth0", 1, 1}, {"", 1, 1}, {"[]", 1, 1}},
       "a",
       "b",
       R"({ "type":"a", "scheme":"b", "servers": { } })"},
      {{{"::ffff:10.0.0.1", 443, -1}},
       "x",
       "y",
       R"({ "type":"x", "scheme":"y", "servers": { "[::ffff:10.0.0.1]:443":-1 } })"},
      // Type and scheme as JSON string content: the text stays JSON.
      {{}, "a\"b\\c", "<s>", R"({ "type":"a\"b\\c", "scheme":"\u003cs\u003e", "servers": { } })"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upstreamText(c.type, c.scheme, c.servers), c.want) << c.want;
}

// One record that exercises the clean-up on the way to the row: outer white space goes from the
// host, the header name and the list entries, while the rules keep their inner spacing.
TEST(Json2Db, RowFromTheConsolesRecord) {
  auto row = json2db(decodeSite(R"({
    "id": 4, "uid": 9, "host": "  a.example.com\t", "description": null, "mode": "m",
    "type": "rr", "scheme": "https", "rules": { "ids" : [1, 2] },
    "ip_whitelist": [" 1.2.3.4 ", "10.0.0.0/8"], "url_whitelist": [" /a?b=1 ", "/c", "?x"],
    "deny_page": "<h1>no</h1>", "is_websocket": true, "is_ml": true, "skip_cache": false,
    "ip_source": "hdr", "ip_order": -3, "ip_header": " X-Real-IP ",
    "servers": [{"ip": "10.0.0.1", "port": 80, "weight": 2}], "update_time": "t"})"));
  // ASSERT leaves the test here on failure, so the row is not dereferenced when the conversion
  // gave an error.
  ASSERT_TRUE(row) << row.err();
  EXPECT_EQ(row->Id, 4);
  EXPECT_EQ(row->Uid, 9);
  EXPECT_EQ(row->Host, "a.example.com");
  // A JSON null stays nil in the row instead of becoming an empty string.
  EXPECT_TRUE(row->Description.IsNil());
  EXPECT_EQ(row->Rules, R"({ "ids" : [1, 2] })");  // the exact text received
  EXPECT_EQ(row->IpWhitelist, R"(["1.2.3.4","10.0.0.0/8"])");
  // Each URL is trimmed and cut at its question mark: " /a?b=1 " becomes "/a". "?x" has nothing
  // before the mark and is kept as an empty entry, not dropped.
  EXPECT_EQ(row->UrlWhitelist, R"(["/a","/c",""])");
  EXPECT_EQ(row->DenyPage.ValueOrZero(), "<h1>no</h1>");
  EXPECT_TRUE(row->IsWebsocket && row->IsMl && !row->SkipCache);
  // An order below 1 is stored as 1: here -3, and in the next test 0 and an absent value, while 7
  // is kept.
  EXPECT_EQ(row->IpOrder, 1);
  EXPECT_EQ(row->IpHeader, "X-Real-IP");
  EXPECT_EQ(row->Upstream, R"({ "type":"rr", "scheme":"https", "servers": { "10.0.0.1:80":2 } })");
}

// Absent and null both become the text null, but an empty array stays [], so the two remain
// distinct in the row. Rules may be any of these JSON values, and a string keeps its quotes
// because the received text is stored as it is.
TEST(Json2Db, AbsentAndEmptyValues) {
  struct Case {
    const char* body;
    const char* rules;
    const char* ipw;
    const char* urlw;
    int64_t order;
  };
  const Case cases[] = {
      {R"({})", "null", "null", "null", 1},
      {R"({"rules":null,"ip_whitelist":null,"url_whitelist":[]})", "null", "null", "[]", 1},
      {R"({"rules":[],"ip_whitelist":[],"ip_order":7})", "[]", "[]", "null", 7},
      {R"({"rules":"text","ip_order":0})", "\"text\"", "null", "null", 1},
  };
  for (const auto& c : cases) {
    auto row = json2db(decodeSite(c.body));
    ASSERT_TRUE(row) << c.body;
    EXPECT_EQ(row->Rules, c.rules) << c.body;
    EXPECT_EQ(row->IpWhitelist, c.ipw) << c.body;
    EXPECT_EQ(row->UrlWhitelist, c.urlw) << c.body;
    EXPECT_EQ(row->IpOrder, c.order) << c.body;
  }
}

// The message names the type expected at the level that failed: a string in place of the whole
// list reports []string, a number inside the list reports string. For a server's member the path
// is joined with a dot, as in servers.port.
TEST(Json2Db, WrongTypesFailWithTheDecodersMessage) {
  struct Case {
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      {R"({"ip_whitelist":"1.2.3.4"})",
       "json: cannot unmarshal string into field ip_whitelist of type []string"},
      {R"({"url_whitelist":[1]})",
       "json: cannot unmarshal number into field url_whitelist of type string"},
      {R"({"servers":[{"ip":"1.1.1.1","port":"80"}]})",
       "json: cannot unmarshal string into field servers.port of type int64"},
      {R"({"servers":[5]})", "json: cannot unmarshal number into field servers of type object"},
  };
  for (const auto& c : cases) {
    auto row = json2db(decodeSite(c.body));
    ASSERT_FALSE(row) << c.body;
    EXPECT_EQ(row.err(), c.err) << c.body;
  }
}

// A row that converts without error as long as the upstream text is readable, so a test can spoil
// one column at a time. Columns not set here keep their defaults, which show up in the encoded
// record as null, false, 0 or an empty string.
DbSite storedRow(std::string upstream) {
  DbSite r;
  r.Id = 3;
  r.Uid = 2;
  r.Host = "h";
  r.Rules = R"({"a":1})";
  r.IpWhitelist = "null";
  r.UrlWhitelist = R"(["/x"])";
  r.Upstream = std::move(upstream);
  r.UpdateTime = "2024-11-26T03:38:45Z";
  return r;
}

TEST(Db2Json, RecordFromTheRow) {
  // The third weight is a quoted "7" and must come out as the number 7. Servers keep the order of
  // the stored text, and the IPv6 address loses the brackets that separated it from its port.
  auto s = db2json(storedRow(
      R"({ "type":"rr", "scheme":"https", "servers": { "10.0.0.1:80":1,"[::1]:8080":5,"10.0.0.3:81":"7" } })"));
  ASSERT_TRUE(s) << s.err();
  EXPECT_EQ(s->Type, "rr");
  EXPECT_EQ(s->Scheme, "https");
  EXPECT_EQ(s->Servers.text,
            R"([{"ip":"10.0.0.1","port":80,"weight":1},{"ip":"::1","port":8080,"weight":5},)"
            R"({"ip":"10.0.0.3","port":81,"weight":7}])");
  EXPECT_EQ(s->IpWhitelist.text, "null");
  EXPECT_EQ(s->UrlWhitelist.text, R"(["/x"])");
  EXPECT_EQ(s->Rules.text, R"({"a":1})");
  // The stored time is UTC, so 03:38:45 plus eight hours gives 11:38:45; under another time zone
  // setting this and the encoded text below would differ.
  EXPECT_EQ(s->UpdateTime, "2024-11-26 11:38:45");  // TZ=Asia/Shanghai
  // Written as the console receives it, in the record's key order.
  EXPECT_EQ(
      json::encode(*s),
      R"({"id":3,"uid":2,"host":"h","description":null,"mode":"","type":"rr","scheme":"https",)"
      R"("rules":{"a":1},"ip_whitelist":null,"url_whitelist":["/x"],"deny_page":null,)"
      R"("is_websocket":false,"is_ml":false,"skip_cache":false,"ip_source":"","ip_order":0,)"
      R"("ip_header":"","servers":[{"ip":"10.0.0.1","port":80,"weight":1},)"
      R"({"ip":"::1","port":8080,"weight":5},{"ip":"10.0.0.3","port":81,"weight":7}],)"
      R"("update_time":"2024-11-26 11:38:45"})");
}

// The quote in the type is escaped when stored and must be unescaped once when read, or each save
// would change the value.
TEST(Db2Json, RoundTripsWhatJson2DbStores) {
  auto row = json2db(decodeSite(
      R"({"host":"h","type":"a\"b","scheme":"s","servers":[{"ip":"::1","port":1,"weight":2}]})"));
  ASSERT_TRUE(row);
  auto s = db2json(*row);
  ASSERT_TRUE(s) << s.err();
  EXPECT_EQ(s->Type, "a\"b");
  EXPECT_EQ(s->Servers.text, R"([{"ip":"::1","port":1,"weight":2}])");
  // A stored empty object reads back as null, not as an empty array.
  auto none = db2json(storedRow(R"({ "type":"", "scheme":"", "servers": { } })"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Servers.text, "null");
}

// Type, scheme and servers must each be present, even if empty. A server key needs a port, and
// both port and weight must be whole numbers, so 1.5 is refused rather than rounded.
TEST(Db2Json, UnreadableRowsFail) {
  struct Case {
    const char* upstream;
    const char* err;
  };
  const Case cases[] = {
      {R"({ "type":"a", "servers": { } })", "Key path not found"},
      {R"({ "scheme":"a", "servers": { } })", "Key path not found"},
      {R"({ "type":"a", "scheme":"b" })", "Key path not found"},
      {R"({ "type":"a", "scheme":"b", "servers": { "10.0.0.1":1 } })",
       "address 10.0.0.1: missing port in address"},
      {R"({ "type":"a", "scheme":"b", "servers": { "10.0.0.1:x":1 } })",
       R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {R"({ "type":"a", "scheme":"b", "servers": { "10.0.0.1:80":1.5 } })",
       R"(strconv.Atoi: parsing "1.5": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto s = db2json(storedRow(c.upstream));
    ASSERT_FALSE(s) << c.upstream;
    EXPECT_EQ(s.err(), c.err) << c.upstream;
  }
  // White lists: what json2db writes, other valid arrays, and what fails.
  struct List {
    const char* text;
    bool ok;
  };
  const List lists[] = {
      {"[]", true},
      {R"(["a","b"])", true},
      {R"([ "a\"b" , "c" ])", true},
      {R"(["a",null])", true},
      {R"("1.2.3.4")", false},
      {R"(["a",])", false},
      {R"(["a")", false},
      {"[1]", false},
      {"", false},
  };
  for (const auto& l : lists) {
    DbSite r = storedRow(R"({ "type":"", "scheme":"", "servers": { } })");
    // The upstream text is valid here, so the list alone decides the outcome. A null element
    // passes but a number does not, and an empty column fails although the text null is accepted.
    r.UrlWhitelist = l.text;
    auto s = db2json(r);
    EXPECT_EQ(static_cast<bool>(s), l.ok) << l.text;
    if (s) {
      // An accepted list is passed on unchanged, with its spaces and escapes, not written anew.
      EXPECT_EQ(s->UrlWhitelist.text, l.text);
    }
  }
}

// Brackets are what let an IPv6 address carry a port: "::1:80" is refused for its colons,
// "[::1]:8080" splits into "::1" and "8080".
TEST(SplitHostPort, AsTheEngineWritesNames) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;  // nullptr: the error text in `host`
  };
  const Case cases[] = {
      {"10.0.0.1:80", "10.0.0.1", "80"},
      {"[::1]:8080", "::1", "8080"},
      {"h:", "h", ""},
      {"10.0.0.1", "address 10.0.0.1: missing port in address", nullptr},
      {"::1:80", "address ::1:80: too many colons in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
      {"a]:80", "address a]:80: unexpected ']' in address", nullptr},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    // Tests the pointer, not the text: "h:" expects success with an empty port.
    if (c.port) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.err(), c.host);
    }
  }
}

// The match is case-sensitive and finds the word inside a longer text, so "unsuccessful" passes
// and "Success" does not. A refused reply becomes the error text as received.
TEST(EngineClient, UrlJudgeAndErrorText) {
  EXPECT_EQ(engine::adminUrl("127.0.0.1:4447", "cpks"), "http://127.0.0.1:4447/zelta/admin/cpks");
  EXPECT_TRUE(engine::judge(R"({"result":"success"})"));
  EXPECT_TRUE(engine::judge("unsuccessful"));
  EXPECT_EQ(engine::judge("Success").err(), "Success");
  EXPECT_EQ(engine::judge("").err(), "");
  EXPECT_EQ(engine::jsonErrorText("No WafNodes"), R"({"err":"No WafNodes"})");
  // Only the double quotes are escaped.
  EXPECT_EQ(engine::jsonErrorText(R"(Post "http://x/": a\b)"),
            R"({"err":"Post \"http://x/\": a\b"})");
}

}  // namespace
}  // namespace zelta::vantor::api
