#include "vantor/api/site_json.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/db.h"
#include "core/time/parse_any.h"
#include "vantor/api/sites.h"

namespace zelta::vantor::api {
namespace {

constexpr const char* kNames[kSiteColumns] = {
    "id",           "uid",           "host",      "description",  "mode",       "rules",
    "ip_whitelist", "url_whitelist", "deny_page", "is_websocket", "is_ml",      "skip_cache",
    "ip_source",    "ip_order",      "ip_header", "upstream",     "update_time"};

// A stored row: each column's text, or nullopt for NULL.
using Row = std::array<std::optional<std::string>, kSiteColumns>;

Row baseRow() {
  return {
      "7",
      "1",
      "shop.example.com",
      "the shop",
      "block",
      R"({"ruleIds":[3, 1],  "Level":{"maxScore":5}})",
      R"(["10.0.0.0/8","192.168.1.1"])",
      R"(["/health","/static/"])",
      std::nullopt,
      "1",
      "0",
      "1",
      "remote_addr",
      "1",
      "X-Real-IP",
      R"({ "type":"weighted", "scheme":"http", "servers": { "10.0.0.1:80":1,"[2001:db8::1]:443":3 } })",
      "2024-11-26T11:38:45+08:00"};
}

// What the general path answers for the row: mapped as the buffered read maps
// it, converted by db2json, marshalled and snake-cased; nothing when it fails.
std::optional<std::string> reference(const Row& r) {
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  std::vector<db::Cell> cells;
  for (size_t i = 0; i < kSiteColumns; ++i) {
    db::Cell c;
    if (r[i]) {
      bool number = i == kSiteId || i == kSiteUid || i == kSiteIpOrder || i == kSiteIsWebsocket ||
                    i == kSiteIsMl || i == kSiteSkipCache;
      c.kind = number                 ? db::Cell::Kind::Int
               : i == kSiteUpdateTime ? db::Cell::Kind::DateTime
                                      : db::Cell::Kind::Text;
      c.text = *r[i];
    }
    cells.push_back(c);
  }
  DbSite row;
  auto index = db::columnIndex(row.fields(), names);
  if (!index || !db::assignRow(row.fields(), *index, names, cells)) return std::nullopt;
  auto site = db2json(row);
  if (!site) return std::nullopt;
  auto text = json::marshal(*site);
  if (!text) return std::nullopt;
  return JsonSnakeCase(*text);
}

std::optional<std::string> fast(const Row& r) {
  SiteCells cells;
  for (size_t i = 0; i < kSiteColumns; ++i)
    cells[i] = r[i] ? CellView{*r[i], false} : CellView{{}, true};
  // Room already left past the written bytes, as the listing leaves it.
  std::string out = "[xxxx";
  size_t used = 1;
  std::string shown = r[kSiteUpdateTime] ? UTC2Local(*r[kSiteUpdateTime]) : std::string();
  if (!putSiteJson(out, used, cells, shown)) {
    EXPECT_EQ(1u, used) << "a refused row leaves the written length as it was";
    EXPECT_EQ('[', out[0]);
    return std::nullopt;
  }
  EXPECT_GE(out.size(), used);
  return out.substr(1, used - 1);
}

struct Case {
  SiteColumn column;
  std::optional<std::string> text;
  // Whether the direct writer must take the row (rows in the form json2db
  // stores); the others may go to the general path.
  bool direct;
};

TEST(SiteJson, SameBytesAsTheGeneralPath) {
  const std::string servers40 = [] {
    std::string s = R"({ "type":"t", "scheme":"s", "servers": { )";
    for (int i = 0; i < 40; ++i)
      s += "\"10.0.0." + std::to_string(i) + ":80\":1,";
    s.pop_back();
    return s + " } }";
  }();
  const Case cases[] = {
      {kSiteId, "7", true},
      // Awkward texts in plain columns: quotes, backslashes, HTML, UTF-8,
      // control bytes, invalid UTF-8.
      {kSiteHost, "a\"b\\c</script>&x", true},
      {kSiteHost, "中文.example.com", true},
      {kSiteHost, std::string("ctl\x01\x1f\x7f\b\f\n\r\t", 12), true},
      {kSiteHost, "bad\xff\xfe utf8", true},
      {kSiteHost, std::nullopt, false},
      {kSiteDescription, "", true},
      {kSiteDescription, "say \"hi\" <b>&</b>", true},
      {kSiteDenyPage, "<html>页面</html>", true},
      {kSiteMode, "", true},
      {kSiteIpHeader, "X-Forwarded-For", true},
      // Rules: camelCase keys at every depth, escapes, white space, null.
      {kSiteRules, "null", true},
      {kSiteRules, "", true},
      {kSiteRules, std::nullopt, false},
      {kSiteRules, R"( {"outerKey": {"innerKey": [{"deepKey": "ValueNotKey"}]}, "HTTPPort": 1} )",
       true},
      {kSiteRules, R"({"a\"Bc":"x<y>&z","note":"\"NotAKey\":","\u0041b":1})", true},
      {kSiteRules, R"(["不","\u00e9"])", true},
      {kSiteRules, "{\"bad\":", false},
      {kSiteRules, "1e400", false},
      {kSiteRules, "\"\\ud83d\\ude00\"", false},
      // White lists: null, empty, plain, HTML, UTF-8; other forms to the
      // general path, which checks them.
      {kSiteIpWhitelist, "null", true},
      {kSiteIpWhitelist, "[]", true},
      {kSiteUrlWhitelist, R"(["/a<b>&c","/中文"])", true},
      {kSiteUrlWhitelist, R"([ "/spaced" ])", false},
      {kSiteUrlWhitelist, R"(["/esc\"aped"])", false},
      {kSiteUrlWhitelist, R"([1])", false},
      {kSiteUrlWhitelist, R"({"a":1})", false},
      {kSiteUrlWhitelist, R"(["a",])", false},
      {kSiteUrlWhitelist, "[\"\xff\"]", false},
      {kSiteIpWhitelist, std::nullopt, false},
      // Switches and integers as the database gives them.
      {kSiteIsMl, "1", true},
      {kSiteIsMl, "2", false},
      {kSiteIpOrder, "-3", true},
      {kSiteIpOrder, "x", false},
      {kSiteUid, std::nullopt, false},
      // The upstream text: no servers (null), IPv6, HTML in the type, and the
      // forms only the general path reads.
      {kSiteUpstream, R"({ "type":"t", "scheme":"s", "servers": { } })", true},
      {kSiteUpstream, R"({ "type":"a<b>&", "scheme":"", "servers": { "[::1]:8080":5 } })", true},
      {kSiteUpstream, R"({ "type":"t", "scheme":"s", "servers": { "h:1":-7,"[fe80::2]:1":0 } })",
       true},
      {kSiteUpstream, R"({ "type":"t", "scheme":"s", "servers": { "10.0.0.1:080":1 } })", false},
      {kSiteUpstream, R"({ "type":"t", "scheme":"s", "servers": { "10.0.0.1:80":"5" } })", false},
      {kSiteUpstream, R"({ "type":"t", "scheme":"s", "servers": { "10.0.0.1:80":-0 } })", false},
      {kSiteUpstream, R"({"type":"t","scheme":"s","servers":{"10.0.0.1:80":1}})", false},
      {kSiteUpstream, R"({ "type":"q\"uote", "scheme":"s", "servers": { } })", false},
      {kSiteUpstream, R"({ "type":"t", "scheme":"s", "servers": { "10.0.0.9":1 } })", false},
      {kSiteUpstream, R"({ "type":"t", "servers": { } })", false},
      {kSiteUpstream, servers40, false},
      // Display time: as UTC2Local shows it, unreadable text unchanged.
      {kSiteUpdateTime, "2024-01-02T03:04:05Z", true},
      {kSiteUpdateTime, "not a time", true},
      {kSiteUpdateTime, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Row row = baseRow();
    row[c.column] = c.text;
    const std::string label = std::string(kNames[c.column]) + " = " + c.text.value_or("NULL");
    auto want = reference(row);
    auto got = fast(row);
    if (c.direct) {
      ASSERT_TRUE(want) << label;
      ASSERT_TRUE(got) << label << " should be written directly";
    }
    if (!want) {
      EXPECT_FALSE(got) << label << ": the general path fails this row";
    } else if (got) {
      EXPECT_EQ(*want, *got) << label;
    }
  }
}

TEST(SiteJson, ColumnOrderNeedsExactlyTheTableColumns) {
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  std::swap(names[0], names[16]);
  auto order = siteColumnOrder(names);
  ASSERT_TRUE(order);
  EXPECT_EQ(16u, (*order)[kSiteId]);
  EXPECT_EQ(0u, (*order)[kSiteUpdateTime]);
  names.push_back("extra");
  EXPECT_FALSE(siteColumnOrder(names));
  names.pop_back();
  names[3] = "id";  // a duplicate in place of description
  EXPECT_FALSE(siteColumnOrder(names));
}

}  // namespace
}  // namespace zelta::vantor::api
