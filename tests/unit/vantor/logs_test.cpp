#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/time/parse_any.h"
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
    HourOffset hours;
    for (const Day& day : z.days) {
      for (int back = 0; back < 2; ++back) {  // forwards, then newest first
        for (int i = 0; i < 24 * 4; ++i) {
          const int q = back ? 24 * 4 - 1 - i : i;
          const int h = q / 4, mi = q % 4 * 15;
          for (int s : {0, 59}) {
            for (unsigned long micros : {0UL, 250000UL}) {
              const std::string text =
                  db::rfc3339(day.y, day.m, day.d, h, mi, s, micros, /*utc=*/false);
              ASSERT_EQ(logDisplayTime(text, hours), UTC2Local(text)) << z.zone << " " << text;
              const std::string utc =
                  db::rfc3339(day.y, day.m, day.d, h, mi, s, micros, /*utc=*/true);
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
    if (i % 3) l.Name = NullString(texts[(i + 1) % texts.size()]);
    if (i % 2) l.Level = NullString(texts[(i + 2) % texts.size()]);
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
}

}  // namespace
}  // namespace zelta::vantor::api
