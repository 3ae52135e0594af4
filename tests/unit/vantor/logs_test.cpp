/*
 * Checks that the direct ways of writing a log listing give the same text as the general ones.
 * logDisplayTime is held against UTC2Local, with one HourOffset carried from text to text so that
 * its remembered state is tested too. appendLogJson writes from records and putLogJson from raw
 * cells, and both must match the general encoder's output after JsonSnakeCase. The last tests fix
 * which rows putLogJson refuses and which column lists logColumnOrder accepts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/time/parse_any.h"
#include "vantor/api/log_json.h"
#include "vantor/api/logs.h"
#include "scoped_tz.h"

namespace zelta::vantor::api {
namespace {

// The listing's own reading of the driver's date-time text against UTC2Local,
// over every quarter hour of days with changes of offset (gaps, repeated
// hours, half-hour zones, the old Chinese summer time) in the order a listing
// meets them, so the remembered hour is used and left as it would be.
TEST(LogDisplayTime, SameAsUtc2Local) {
  struct Day {
    int y, m, d;
  };
  const struct {
    const char* zone;
    std::vector<Day> days;
  } zones[] = {
      {"Asia/Shanghai",
       {{1986, 5, 4}, {1986, 9, 14}, {1991, 9, 15}, {2024, 2, 29}, {2026, 12, 31}}},
      {"America/New_York", {{2024, 3, 10}, {2024, 11, 3}, {2024, 7, 1}}},
      {"Australia/Lord_Howe", {{2024, 4, 7}, {2024, 10, 6}}},
      {"Asia/Kathmandu", {{1986, 1, 1}, {2025, 6, 1}}},
      {"UTC", {{2025, 1, 1}}},
  };
  for (const auto& z : zones) {
    ScopedTz guard(z.zone);
    // One per zone: an hour remembered under one zone could give wrong offsets under the next.
    HourOffset hours;
    for (const Day& day : z.days) {
      for (int back = 0; back < 2; ++back) {  // forwards, then newest first
        for (int i = 0; i < 24 * 4; ++i) {
          // q counts quarter hours from midnight, so q = 37 is 09:15; backwards, i = 0 gives q =
          // 95, which is 23:45.
          const int q = back ? 24 * 4 - 1 - i : i;
          const int h = q / 4, mi = q % 4 * 15;
          for (int s : {0, 59}) {
            for (unsigned long micros : {0UL, 250000UL}) {
              const std::string text =
                  db::rfc3339(day.y, day.m, day.d, h, mi, s, micros, /*utc=*/false);
              ASSERT_EQ(logDisplayTime(text, hours), UTC2Local(text)) << z.zone << " " << text;
              const std::string utc =
                  db::rfc3339(day.y, day.m, day.d, h, mi, s, micros, /*utc=*/true);
              // Local and UTC texts use the same HourOffset in turn, so what is remembered from
              // one form must not spoil the other.
              ASSERT_EQ(logDisplayTime(utc, hours), UTC2Local(utc)) << z.zone << " " << utc;
            }
          }
        }
      }
    }
  }
}

TEST(LogDisplayTime, OtherTextsAsUtc2Local) {
  ScopedTz guard("Asia/Shanghai");
  HourOffset hours;
  // Out-of-range dates and times, odd fractions, other offsets and missing ones. UTC2Local decides
  // the right answer, even for text that is no time. The shared HourOffset also shows that an odd
  // text leaves the next reading right.
  for (const char* text :
       {"0001-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "9999-12-31T23:59:59+08:00",
        "2024-02-30T10:00:00+08:00", "2024-05-01T24:00:00+08:00", "2024-05-01T10:00:60+08:00",
        "2024-05-01T10:00:00.+08:00", "2024-05-01T10:00:00.1234567891+08:00",
        "2024-05-01T10:00:00+05:45", "2024-05-01T10:00:00-09:30", "2024-05-01 10:00:00",
        "2024-05-01T10:00:00", "2024-05-01T10:00:00+0800", "not a time", ""}) {
    EXPECT_EQ(logDisplayTime(text, hours), UTC2Local(text)) << text;
  }
}

// A log written as its own object must be the text the general writer and
// the snake-case pass make of it, whatever its fields hold.
TEST(LogJson, SameAsGeneralWriter) {
  // Several texts look like mixed-case JSON keys, because the expected output goes through
  // JsonSnakeCase and a value must come out just as that pass leaves it. The text with a zero byte
  // passes its length, 8, or it would end after "nul".
  const std::vector<std::string> texts = {
      "",
      "plain",
      "id=1' or '1'='1",
      "<script>alert(\"x\")</script> & more",
      "{\"UserName\":\"Ab\",\"x\\\"Cd\":1}",
      "\"Ab\":",
      "Ab\":1",
      "back\\slash\\\"",
      std::string("nul\0byte", 8),
      "tab\tnew\nline\rctl\x01\x1f\x7f",
      "中文 路径遍历-139 😀",
      "bad utf-8 \xff\xfe \xc3 \xe4\xb8 \xed\xa0\x80",
      "%_\\%",
  };
  const std::vector<double> numbers = {
      0, -0.0, 22.54, -118.24, 1e-7, 123456789012345678901234.0, 0.1 + 0.2};
  std::vector<Log> logs;
  for (size_t i = 0; i < texts.size(); ++i) {
    Log l;
    l.Id = static_cast<int64_t>(i) * 1000003 - 5;
    l.Uid = static_cast<int>(i) - 3;
    // The two conditions give every mix of set and unset: i = 0 sets neither, 1 both, 2 only Name,
    // 3 only Level.
    if (i % 3) l.Name = NullString(texts[(i + 1) % texts.size()]);
    if (i % 2) l.Level = NullString(texts[(i + 2) % texts.size()]);
    // From here each text field starts at its own shift in the list, so over the 13 logs it holds
    // every text once.
    l.Ip = texts[i];
    l.Host = texts[(i + 3) % texts.size()];
    l.Url = texts[(i + 4) % texts.size()];
    l.Data = texts[(i + 5) % texts.size()];
    l.Country = texts[(i + 6) % texts.size()];
    l.Province = texts[(i + 7) % texts.size()];
    l.City = texts[(i + 8) % texts.size()];
    l.Latitude = numbers[i % numbers.size()];
    l.Longitude = numbers[(i + 3) % numbers.size()];
    l.RuleId = -static_cast<int64_t>(i);
    l.UpdateTime = texts[(i + 9) % texts.size()];
    logs.push_back(l);
  }
  std::string mine = "[";
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i) mine += ',';
    appendLogJson(mine, logs[i]);
  }
  mine += ']';
  EXPECT_EQ(mine, JsonSnakeCase(json::encodeList(logs)));

  // Written straight from the texts the server sends for the same rows.
  std::string straight = "[";
  // Bytes of straight in use. The string may be longer than that, hence the resize before the
  // comparison.
  size_t used = straight.size();
  for (size_t i = 0; i < logs.size(); ++i) {
    const Log& l = logs[i];
    const std::string id = std::to_string(l.Id), uid = std::to_string(l.Uid),
                      rule = std::to_string(l.RuleId);
    // Seventeen significant digits are enough to read back the same double: 0.1 + 0.2 goes in as
    // 0.30000000000000004.
    char lat[40], lon[40];
    std::snprintf(lat, sizeof lat, "%.17g", l.Latitude);
    std::snprintf(lon, sizeof lon, "%.17g", l.Longitude);
    auto nullable = [](const NullString& n) {
      return n.Ptr() ? CellView{*n.Ptr(), false} : CellView{{}, true};
    };
    // The update_time cell holds a fixed date while l.UpdateTime is passed apart; the comparison
    // holds only if the latter is written.
    LogCells cells = {CellView{id},         CellView{uid},    nullable(l.Name),
                      nullable(l.Level),    CellView{l.Ip},   CellView{l.Host},
                      CellView{l.Url},      CellView{l.Data}, CellView{l.Country},
                      CellView{l.Province}, CellView{l.City}, CellView{lat},
                      CellView{lon},        CellView{rule},   CellView{"2024-05-01 10:00:00"}};
    if (i) {
      makeRoom(straight, used, 1);
      straight[used++] = ',';
    }
    ASSERT_TRUE(putLogJson(straight, used, cells, l.UpdateTime)) << i;
  }
  straight.resize(used);
  EXPECT_EQ(straight + "]", mine);
}

// Rows a Log would refuse or read otherwise are left to the general path.
TEST(LogJson, LeavesOtherRowsToTheRecord) {
  const LogCells good = {CellView{"7"},      CellView{"1"},    CellView{"r"},
                         CellView{{}, true}, CellView{"ip"},   CellView{"h"},
                         CellView{"/"},      CellView{""},     CellView{"c"},
                         CellView{"p"},      CellView{"city"}, CellView{"22.54"},
                         CellView{"-1e-07"}, CellView{"3"},    CellView{"2024-05-01 10:00:00"}};
  std::string out;
  size_t used = 0;
  ASSERT_TRUE(putLogJson(out, used, good, "2024-05-01 10:00:00"));
  // Numbers are not copied as they came: -1e-07 goes out as -1e-7.
  EXPECT_EQ(out.substr(0, used),
            "{\"id\":7,\"uid\":1,\"name\":\"r\",\"level\":null,\"ip\":\"ip\",\"host\":\"h\","
            "\"url\":\"/\",\"data\":\"\",\"country\":\"c\",\"province\":\"p\",\"city\":\"city\","
            "\"latitude\":22.54,\"longitude\":-1e-7,\"rule_id\":3,"
            "\"update_time\":\"2024-05-01 10:00:00\"}");
  // Nulls where none is allowed, integers one past the signed 32-bit and 64-bit limits, a fraction
  // for an integer, and numbers that are empty, have a tail or start with a space.
  const struct {
    LogColumn column;
    CellView cell;
  } refused[] = {
      {kLogIp, {{}, true}},        {kLogId, {{}, true}},
      {kLogUid, {"2147483648"}},   {kLogId, {"9223372036854775808"}},
      {kLogRuleId, {"1.5"}},       {kLogLatitude, {""}},
      {kLogLongitude, {{}, true}}, {kLogLatitude, {"12abc"}},
      {kLogUid, {" 1"}},
  };
  for (const auto& r : refused) {
    LogCells row = good;
    row[r.column] = r.cell;
    std::string o = "[";
    size_t u = 1;
    EXPECT_FALSE(putLogJson(o, u, row, "t")) << r.column << " " << r.cell.text;
    // A refused row leaves the count where it was, so the caller can write that row another way
    // from the same place.
    EXPECT_EQ(u, 1u);
  }
}

TEST(LogJson, ColumnOrder) {
  std::vector<std::string> names = {"id",        "uid",     "ip",          "host", "url",
                                    "data",      "country", "province",    "city", "latitude",
                                    "longitude", "rule_id", "update_time", "name", "level"};
  auto order = logColumnOrder(names);
  ASSERT_TRUE(order);
  // The result gives each column its index in the list passed in: name is the 14th entry, so 13.
  EXPECT_EQ((*order)[kLogName], 13u);
  EXPECT_EQ((*order)[kLogIp], 2u);
  EXPECT_EQ((*order)[kLogUpdateTime], 12u);
  auto extra = names;
  extra.push_back("more");
  EXPECT_FALSE(logColumnOrder(extra));
  // Entry 14 was level, so name now appears twice and level is missing while the count stays at
  // 15.
  auto twice = names;
  twice[14] = "name";
  EXPECT_FALSE(logColumnOrder(twice));
}

}  // namespace
}  // namespace zelta::vantor::api
