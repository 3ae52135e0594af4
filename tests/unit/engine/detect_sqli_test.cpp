/*
 * Pins how strict the SQL injection check is at each level, where a higher level catches more.
 * Attack rows carry the lowest level that must catch them, and the tests check both that level and
 * the one below it, so a detector that becomes stricter or looser can fail here. Ordinary values
 * and browser headers guard the other side: they must pass at the levels given to them. A last
 * test ties the level used when the caller names none to level 1.
 */
#include <gtest/gtest.h>

#include "engine/detect/detect.h"

namespace d = zelta::engine::detect;

namespace {

// Injections with the lowest level that catches them.
struct Attack {
  const char* value;
  // This is an exact threshold and not just a level that works: the value must be missed at level
  // - 1.
  int level;
};

// A row reads as two claims. For example, admin'-- with level 2 must be caught at 2 and pass at 1.
// Changing a detector rule so that a row is caught earlier therefore fails the test too, and the
// row's number has to move with it. The encoded rows at the end have level 0, so their encoding
// must be undone even at the loosest level tested here.
const Attack kSqlAttacks[] = {
    {"1' union select username,password from users--", 0},
    {"-1 UNION ALL SELECT null,123456,null--", 0},
    {"1 union(select(1),2)", 0},
    {"x'; DROP TABLE users; --", 0},
    {"1; exec master..xp_cmdshell 'dir'", 0},
    {";truncate[users]", 0},
    {"1; TRUNCATE `orders`", 0},
    // MySQL runs what a /*! comment holds.
    {"9999 or {if length((/*!5000select username/*!comment*/", 2},
    {"' or 1=1--", 0},
    {"' OR 'a'='a", 0},
    {"\" or \"\"=\"", 0},
    {"admin' or '1'='1'/*", 0},
    {"1' and sleep(5)#", 0},
    {"') or ('x'='x", 0},
    {"' order by 3--", 1},
    {"testing-1 waitfor delay '0:0:15' --", 1},
    {"admin'--", 2},
    {"admin'#", 2},
    {"1 or 1=1", 2},
    {"1) or (1=1", 2},
    {"1 and benchmark(5000000,md5(1))", 1},
    {"'x'!='y", 2},
    {"email@example.com';", 2},
    {"select password from users where id=1", 3},
    {"INSERT INTO users VALUES ('a','b')", 3},
    {"group_concat(", 3},
    {"hex(0x41)", 3},
    {"information_schema", 3},
    // Catalogue names without a sign that an injection usually carries.
    {"tempdb", 3},
    {"msdb", 3},
    {"mysql.db", 3},
    {"MSysAccessObjects", 3},
    {"case when 1=1 then 2 end", 3},
    {"procedure analyse (", 3},
    {" case when condition1 then result1", 3},
    {"9999 or /* +optimizer hint */ true", 3},
    {"OR '{\"b\":2}' <@ '{\"a\":1, \"b\":2}'::jsonb", 3},
    {"OR '[1,2]' ? '1'", 3},
    {"OR '[1,2,3]'::json ->> 2='3'", 3},
    {"'{\"b\":2}'::jsonb @ '{\"a\":1}'::jsonb", 3},
    // Encoded and obfuscated forms.
    {"1%27%20or%201%3D1--", 0},
    {"1%2527%2520union%2520select%25201--", 0},
    {"1\\u0027 or \\u00271\\u0027=\\u00271", 0},
    {"1'/**/UnIoN/**/SeLeCt/**/1--", 0},
    {"1' /*!50000union*/ /*!50000select*/ 1--", 0},
    {"&#39; or 1=1--", 0},
};

// Ordinary values that must pass at the shipped rules' levels (3 for form,
// query and cookie values; the default for headers).
const char* const kOrdinary[] = {
    "O'Brien",
    "/*! jQuery v3.6.0 | (c) OpenJS Foundation */",
    "too long; truncate the text",
    "select a size",
    "union square",
    "drop shipping",
    "Tom & Jerry",
    "rock'n'roll",
    "SELECT * FROM tables explained",
    "5 < 6 and 7 > 3",
    "a=b; c=d",
    "I <3 you",
    "It's 5 o'clock; don't be late",
    "Ben & Jerry's or Häagen-Dazs",
    "1 or 2",
    "between 5 and 10",
    "order by date",
    "user(s) and group(s)",
    "if (x > 0) { return x; }",
    "{\"name\":\"Alice O'Neil\",\"tags\":[\"a\",\"b\"]}",
    "john.doe+tag@example.com",
    "https://shop.example.com/cart?item=5&qty=2#top",
    "2023-12-17T08:30:00+08:00",
    "北京市朝阳区建国路88号",
    "100% cotton -- machine wash",
    "Size 42 (EU) / 8.5 (US)",
    "He said 'hello' and left.",
    "-5",
    "3.14159",
    "true or false",
    "10 or 20",
    "Or 'Vertigo'?",
    "or 'maybe' -",
    "in case you wonder when it ships",
    "Time: 10:30",
    "system requirements",
    "my sysadmin notes",
    "mysql.com docs",
    "tempdbx",
};

const char* const kBrowserHeaders[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "curl/8.4.0",
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "zh-CN,zh;q=0.9,en;q=0.8",
    "gzip, deflate, br",
    "_ga=GA1.1.123456789.1700000000; session=eyJ1aWQiOjQyfQ.ZXhh.bXBsZQ; lang=zh-CN",
    "\"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\"",
    "W/\"5e-17c2bd4a9f0\"",
    "Tue, 12 Dec 2023 08:00:00 GMT",
    "https://www.example.com/search?q=red+shoes&page=2",
};

}  // namespace

TEST(DetectSqli, AttacksAtTheirLevel) {
  // A row is probed at its own level, at 4 and at the level just below its own. EXPECT lets the
  // loop go on after a failure, so one run lists the failing rows.
  for (const auto& a : kSqlAttacks) {
    EXPECT_TRUE(d::checkSqli(a.value, a.level)) << a.value << " at level " << a.level;
    EXPECT_TRUE(d::checkSqli(a.value, 4)) << a.value << " at the strictest level";
    // Level 0 has nothing below it to test; without this guard the call would ask for level -1.
    if (a.level > 0) {
      EXPECT_FALSE(d::checkSqli(a.value, a.level - 1)) << a.value << " below level " << a.level;
    }
  }
}

TEST(DetectSqli, OrdinaryValuesPassAtShippedLevels) {
  for (const char* v : kOrdinary)
    EXPECT_FALSE(d::checkSqli(v, 3)) << v;
  // No level is passed on purpose, so raising the default in the detector would also put these
  // headers under the stricter check.
  for (const char* v : kBrowserHeaders)
    EXPECT_FALSE(d::checkSqli(v)) << v;
}

// The equality alone would also hold if both calls missed the value, so the next line requires a
// hit. The last line limits the default from above: admin'-- is caught from level 2, so a default
// of 2 or more would fail.
TEST(DetectSqli, DefaultLevelIsOne) {
  EXPECT_EQ(d::checkSqli("' or 'a'='a"), d::checkSqli("' or 'a'='a", 1));
  EXPECT_TRUE(d::checkSqli("' or 'a'='a"));
  EXPECT_FALSE(d::checkSqli("admin'--"));  // level 2
}
