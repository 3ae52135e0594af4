#include <gtest/gtest.h>

#include "vantor/api/handlers.h"

namespace zelta::vantor::api {
namespace {

// Run in TZ=Asia/Shanghai (UTC+8, no daylight saving).
TEST(DashboardWindows, CalendarArithmeticFromOneReading) {
  struct Case {
    int64_t now;
    const char *today, *nowText, *from24h, *from10d, *fromYear;
  };
  const Case cases[] = {
      // A year before 29 February is 1 March; ten days back crosses into February.
      {1709173230, "2024-02-29", "2024-02-29 10:20:30", "2024-02-28 10:20:30",
       "2024-02-19 10:20:30", "2023-03-01"},
      // Midnight: the 24-hour window starts at the previous midnight.
      {1709568000, "2024-03-05", "2024-03-05 00:00:00", "2024-03-04 00:00:00",
       "2024-02-24 00:00:00", "2023-03-05"},
      // Across the turn of the year, one second before midnight.
      {1735919999, "2025-01-03", "2025-01-03 23:59:59", "2025-01-02 23:59:59",
       "2024-12-24 23:59:59", "2024-01-03"},
      // Ten days before 1 March of a leap year lands on 20 February.
      {1709222405, "2024-03-01", "2024-03-01 00:00:05", "2024-02-29 00:00:05",
       "2024-02-20 00:00:05", "2023-03-01"},
  };
  for (const auto& c : cases) {
    const auto w = dashboardWindows(c.now);
    EXPECT_EQ(w.today, c.today) << c.now;
    EXPECT_EQ(w.now, c.nowText) << c.now;
    EXPECT_EQ(w.from24h, c.from24h) << c.now;
    EXPECT_EQ(w.from10d, c.from10d) << c.now;
    EXPECT_EQ(w.fromYear, c.fromYear) << c.now;
  }
}

}  // namespace
}  // namespace zelta::vantor::api
