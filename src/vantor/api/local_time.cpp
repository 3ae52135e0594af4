/*
 * Converts between Unix seconds and local wall-clock text through the C library, so results depend
 * on the process's time zone. Parsing checks the exact layout before converting, and the forward
 * calculation counts in calendar dates rather than in blocks of 86400 seconds.
 */
#include "vantor/api/local_time.h"

#include <time.h>

#include <cstdio>
#include <ctime>

#include "core/log.h"

namespace zelta::vantor::api {

double nowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Result<int64_t> parseLocalDisplay(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // The widths in the format are only maximums, so the length, the consumed count and the
  // separator positions together pin the layout. %n does not count towards the six conversions.
  bool ok = s.size() == 19 &&
            std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) == 6 &&
            consumed == 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' &&
            s[16] == ':';
  if (!ok)
    return fail("parsing time " + log::quote(s) + " as \"2006-01-02 15:04:05\": cannot parse " +
                log::quote(s) + " as \"2006\"");
  if (tm.tm_mon < 1 || tm.tm_mon > 12)
    return fail("parsing time " + log::quote(s) + ": month out of range");
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return fail("parsing time " + log::quote(s) + ": day out of range");
  // std::tm counts years from 1900 and months from zero: 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

std::string localDisplayAfterDays(int64_t days) {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  if (days > 0) {
    // Calendar days: the same wall-clock time that many dates later.
    tm.tm_mday += static_cast<int>(days > 3650000 ? 3650000 : days);  // ten thousand years at most
    tm.tm_isdst = -1;
    // mktime carries an overflowing day into the month: 30 January plus 3 is day 33, which becomes
    // 2 February.
    time_t later = mktime(&tm);
    localtime_r(&later, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace zelta::vantor::api
