#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "vantor/localca/cert_fields.h"

namespace zelta::vantor::localca {
namespace {

// Local wall-clock time to time_t, as the operator would read it on the server.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string localText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(LocalCaCalendar, AddsYearsAndMonthsOnTheLocalDate) {
  // The arithmetic must be on the local date, so the zone has to be one where the UTC date
  // differs at the chosen hours.
  const char* tz = std::getenv("TZ");
  ASSERT_TRUE(tz != nullptr && std::string(tz) != "UTC") << "run with a non-UTC TZ";

  struct Case {
    std::time_t from;
    int years, months;
    const char* want;
  };
  const Case cases[] = {
      // 30 February of a common year rolls two days into March, of a leap year one day.
      {localTime(2026, 11, 30, 8, 15, 42), 2, 3, "2029-03-02 08:15:42"},
      {localTime(2025, 11, 30, 23, 59, 59), 2, 3, "2028-03-01 23:59:59"},
      // Just after local midnight: still 30 November here, 29 November in UTC.
      {localTime(2026, 11, 30, 0, 30, 0), 2, 3, "2029-03-02 00:30:00"},
      {localTime(2024, 2, 29, 12, 0, 0), 10, 0, "2034-03-01 12:00:00"},
      {localTime(2032, 2, 29, 1, 2, 3), 10, 0, "2042-03-01 01:02:03"},
      // Month overflow carries into the year.
      {localTime(2026, 10, 31, 9, 0, 0), 2, 3, "2029-01-31 09:00:00"},
      {localTime(2026, 5, 31, 9, 0, 0), 2, 3, "2028-08-31 09:00:00"},
      {localTime(2026, 12, 16, 11, 14, 0), 10, 0, "2036-12-16 11:14:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, localText(addLocalCalendar(c.from, c.years, c.months))) << localText(c.from);
  }
}

TEST(LocalCaHosts, IpAddressesAndEverythingElse) {
  struct Case {
    const char* host;
    std::string bytes;  // empty: a DNS name
  };
  const Case cases[] = {
      {"127.0.0.1", std::string("\x7f\0\0\x01", 4)},
      {"192.168.10.254", std::string("\xc0\xa8\x0a\xfe", 4)},
      {"::1", std::string(15, '\0') + "\x01"},
      {"fe80::1", std::string("\xfe\x80", 2) + std::string(13, '\0') + "\x01"},
      {"::ffff:10.0.0.1", std::string("\x0a\0\0\x01", 4)},
      {"localhost", ""},
      {"*.example.test", ""},
      {"my host", ""},
      {"1.2.3", ""},
      {"1.2.3.04", ""},
      {"256.1.1.1", ""},
      {" 1.2.3.4", ""},
      {"fe80::1%eth0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ipAddressBytes(c.host);
    if (c.bytes.empty()) {
      EXPECT_FALSE(got.has_value()) << c.host;
    } else {
      ASSERT_TRUE(got.has_value()) << c.host;
      EXPECT_EQ(c.bytes, *got) << c.host;
    }
  }
}

}  // namespace
}  // namespace zelta::vantor::localca
