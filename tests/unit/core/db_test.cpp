/*
 * Exercises the database layer without a server: connection texts, placeholder expansion, time
 * formatting, row mapping and LIKE escaping are called directly. Rows are built by hand from the
 * small cell helpers and mapped into Rec, whose field list ties a JSON key, a member and a column
 * together. Most tests walk a table of cases and print the failing input. Time zone cases set the
 * zone through ScopedTz, so their results do not depend on the machine.
 */
#include "core/db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "scoped_tz.h"

namespace zelta::db {
namespace {

TEST(Dsn, ReadsTheConnectionText) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    const char* database;
    bool parseTime, multi, utc;
  };
  const Case cases[] = {
      {"root:pw@tcp(127.0.0.1:3306)/zelta?charset=utf8mb4&parseTime=true&loc=Local", "root", "pw",
       "127.0.0.1", 3306, "zelta", true, false, false},
      {"root:p@ss:w/rd@tcp(db.local:3307)/zelta?parseTime=true&multiStatements=true", "root",
       "p@ss:w/rd", "db.local", 3307, "zelta", true, true, false},
      {"u@tcp([::1]:33)/d?loc=UTC", "u", "", "::1", 33, "d", false, false, true},
      {"u:x@tcp(h)/d", "u", "x", "h", 3306, "d", false, false, false},
      // Without a '?' the appended parameter becomes part of the database name.
      {"u:x@tcp(h:1)/zelta&multiStatements=true", "u", "x", "h", 1, "zelta&multiStatements=true",
       false, false, false},
      {"u:x@/d", "u", "x", "127.0.0.1", 3306, "d", false, false, false},
  };
  for (const auto& c : cases) {
    auto d = ParseDsn(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.err();
    EXPECT_EQ(d->user, c.user) << c.text;
    EXPECT_EQ(d->password, c.password) << c.text;
    EXPECT_EQ(d->host, c.host) << c.text;
    EXPECT_EQ(d->port, c.port) << c.text;
    EXPECT_EQ(d->database, c.database) << c.text;
    EXPECT_EQ(d->parseTime, c.parseTime) << c.text;
    EXPECT_EQ(d->multiStatements, c.multi) << c.text;
    EXPECT_EQ(d->utc, c.utc) << c.text;
  }
  // In order: no '/', an unclosed address, no '/' after the address, a port above 65535, a value
  // that is no boolean, an unknown zone and a value that is no duration.
  for (const char* bad :
       {"no-slash", "u:x@tcp(h:1/d", "u:x@tcp(h:1)d", "u@tcp(h:99999)/d",
        "u@tcp(h)/d?parseTime=maybe", "u@tcp(h)/d?loc=Mars/Base", "u@tcp(h)/d?timeout=soon"}) {
    EXPECT_FALSE(ParseDsn(bad)) << bad;
  }
}

// One list argument becomes as many marks as it has items, and the values are flattened to match:
// "x" and {1, 2, 3} give four values, the last being 3. The mark inside quotes takes no value.
TEST(Placeholders, ListsExpandAndQuotedMarksStay) {
  auto r = expandIn("SELECT * FROM t WHERE a=? AND id IN (?) AND b='?'",
                    {Value("x"), Value(std::vector<int>{1, 2, 3})});
  ASSERT_TRUE(r) << r.err();
  EXPECT_EQ(r->first, "SELECT * FROM t WHERE a=? AND id IN (?, ?, ?) AND b='?'");
  ASSERT_EQ(r->second.size(), 4u);
  EXPECT_EQ(*r->second[3].asInt(), 3);
  // An empty list is refused, since "IN ()" is not valid in MySQL. The next two cases have too few
  // and too many values for their marks.
  EXPECT_FALSE(expandIn("id IN (?)", {Value(std::vector<int>{})}));
  EXPECT_FALSE(expandIn("a=? AND b=?", {Value(1)}));
  EXPECT_FALSE(expandIn("a=?", {Value(1), Value(2)}));
}

// The seventh argument is microseconds, written without trailing zeros: 120000 gives ".12" and 1
// gives ".000001". With the last argument true the time is taken as UTC and ends in Z whatever the
// local zone.
TEST(DateTimeText, Rfc3339InTheLocalZone) {
  {
    ScopedTz z("Asia/Shanghai");
    EXPECT_EQ(rfc3339(2024, 5, 1, 10, 0, 0, 0, false), "2024-05-01T10:00:00+08:00");
    EXPECT_EQ(rfc3339(2024, 5, 1, 10, 0, 0, 120000, false), "2024-05-01T10:00:00.12+08:00");
    EXPECT_EQ(rfc3339(2024, 5, 1, 10, 0, 0, 0, true), "2024-05-01T10:00:00Z");
  }
  {
    ScopedTz z("UTC");
    EXPECT_EQ(rfc3339(2024, 5, 1, 10, 0, 0, 0, false), "2024-05-01T10:00:00Z");
  }
  {
    ScopedTz z("America/New_York");  // the offset follows daylight saving
    EXPECT_EQ(rfc3339(2024, 1, 15, 8, 30, 5, 0, false), "2024-01-15T08:30:05-05:00");
    EXPECT_EQ(rfc3339(2024, 7, 15, 8, 30, 5, 1, false), "2024-07-15T08:30:05.000001-04:00");
  }
  // A date of zeros becomes the first day of year 1 in UTC. No zone is set here, so the answer
  // must not depend on the local one.
  EXPECT_EQ(rfc3339(0, 0, 0, 0, 0, 0, 0, false), "0001-01-01T00:00:00Z");
}

struct Rec {
  int64_t Id = 0;
  std::string Usr;
  NullString Description;
  bool First = false;
  int Fail = 0;
  double Lat = 0;
  std::string UpdateTime;
  // Lat is stored under another name than its JSON key; Secret is a
  // column that JSON never sees.
  std::string Secret;
  // An entry holds the JSON key, the member's address and the column name; a null key hides the
  // member from JSON. The addresses point into this object, so the list must not be used after it
  // is gone.
  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Usr", &Usr, "usr"},
            {"Description", &Description, "description"},
            {"First", &First, "first"},
            {"Fail", &Fail, "fail"},
            {"Lat", &Lat, "latitude"},
            {"UpdateTime", &UpdateTime, "update_time"},
            {nullptr, &Secret, "secret"}};
  }
};

Cell text(const char* s) {
  return {Cell::Kind::Text, s};
}
Cell num(const char* s) {
  return {Cell::Kind::Int, s};
}
// A default Cell stands for SQL NULL, which is not the same as a text cell holding "".
Cell null() {
  return {};
}

TEST(RowMapping, ByColumnName) {
  Rows rows;
  // The order differs from that of Rec::fields, so the values only land correctly if they are
  // matched by name.
  rows.names = {"usr", "id", "description", "first", "fail", "latitude", "update_time", "secret"};
  rows.rows.push_back({text("admin"),
                       num("7"),
                       null(),
                       num("1"),
                       num("3"),
                       text("31.5"),
                       {Cell::Kind::DateTime, "2024-05-01T10:00:00+08:00"},
                       text("s1")});
  // The description is an empty text here and NULL in the first row; the mapping has to keep the
  // two apart.
  rows.rows.push_back({text("x"),
                       num("8"),
                       text(""),
                       num("0"),
                       num("0"),
                       text("-1"),
                       {Cell::Kind::DateTime, "2024-05-01T10:00:00.5+08:00"},
                       text("s2")});
  auto recs = mapRows<Rec>(rows);
  ASSERT_TRUE(recs) << recs.err();
  ASSERT_EQ(recs->size(), 2u);
  const Rec& a = (*recs)[0];
  EXPECT_EQ(a.Id, 7);
  EXPECT_EQ(a.Usr, "admin");
  EXPECT_TRUE(a.Description.IsNil());
  EXPECT_TRUE(a.First);
  EXPECT_EQ(a.Fail, 3);
  EXPECT_DOUBLE_EQ(a.Lat, 31.5);
  EXPECT_EQ(a.UpdateTime, "2024-05-01T10:00:00+08:00");
  EXPECT_FALSE((*recs)[1].Description.IsNil());
  EXPECT_EQ((*recs)[1].Description.ValueOrZero(), "");
  // The column-only field is read but never leaves as JSON; JSON keys are
  // the field names, not the columns.
  EXPECT_EQ(a.Secret, "s1");
  EXPECT_EQ(json::encode(a),
            "{\"Id\":7,\"Usr\":\"admin\",\"Description\":null,\"First\":true,\"Fail\":3,"
            "\"Lat\":31.5,\"UpdateTime\":\"2024-05-01T10:00:00+08:00\"}");
  // "lat" reaches Lat through its JSON key, ignoring case, although the column is called latitude.
  // "secret" matches no JSON key, so Secret stays empty.
  Rec in;
  ASSERT_TRUE(json::decode(R"({"secret":"x","lat":2})", in));
  EXPECT_EQ(in.Secret, "");
  EXPECT_DOUBLE_EQ(in.Lat, 2);
}

TEST(RowMapping, FailsOnUnknownColumnNullOrBadValue) {
  struct Case {
    std::vector<std::string> names;
    std::vector<Cell> row;
    const char* want;
  };
  // "Lat" fails because it is the JSON key, not the column. NULL is refused for a plain string or
  // integer, while NullString takes it. A bool does not accept "2", and 99999999999 is beyond the
  // 2147483647 that a 32-bit int can hold.
  const Case cases[] = {
      {{"id", "extra"}, {num("1"), text("x")}, "missing destination name extra"},
      {{"Lat"}, {text("1")}, "missing destination name Lat"},
      {{"usr"}, {null()}, "converting NULL to string is unsupported"},
      {{"id"}, {null()}, "converting NULL to int64 is unsupported"},
      {{"id"}, {text("12a")}, "invalid syntax"},
      {{"first"}, {text("2")}, "bool"},
      {{"fail"}, {num("99999999999")}, "out of range"},
  };
  for (const auto& c : cases) {
    Rows rows;
    rows.names = c.names;
    rows.rows.push_back(c.row);
    auto recs = mapRows<Rec>(rows);
    ASSERT_FALSE(recs) << c.want;
    // Only a part of the message is compared, so the text around it may change.
    EXPECT_NE(recs.err().find(c.want), std::string::npos) << recs.err();
  }
}

}  // namespace
}  // namespace zelta::db

namespace zelta::db {
namespace {

// A backslash goes before '%', '_' and the backslash itself, once per input character: the three
// characters \%_ become six. Escaping the backslash after the other two would double the ones just
// added. Quotes pass unchanged, so the result is no substitute for binding the value or quoting
// it.
TEST(SqlLikeEscape, WildcardsAndTheEscapeBecomeLiteral) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/path?q=1", "plain/path?q=1"},
      {"100%", "100\\%"},
      {"a_b", "a\\_b"},
      {"C:\\dir", "C:\\\\dir"},
      {"\\%_", "\\\\\\%\\_"},
      {"%%__", "\\%\\%\\_\\_"},
      {"中文_%", "中文\\_\\%"},
      {"' or 1=1 --", "' or 1=1 --"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SqlLikeEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelta::db
