// The text of a stored date-time: RFC 3339 in the local zone or UTC.

#include <cstdio>
#include <string>

#include "core/db/driver.h"
#include "core/time/zone.h"

namespace zelta::db {

namespace {

// A hit needs the same year, month, day and hour. A miss looks up the asked time plus the first
// and last second of its hour, and remembers the offset only if all three agree and both ends are
// exact. In an hour that starts at +3600 and ends at +7200 nothing is stored, and the offset of
// the asked time is still returned.
long localOffsetCached(int year, int month, int day, int hour, int minute, int second,
                       HourOffset& h) {
  if (year == h.year && month == h.month && day == h.day && hour == h.hour) return h.offset;
  const long offset = localOffsetOf(year, month, day, hour, minute, second);
  bool firstExact = false, lastExact = false;
  const long first = localOffsetOf(year, month, day, hour, 0, 0, &firstExact);
  const long last = localOffsetOf(year, month, day, hour, 59, 59, &lastExact);
  if (firstExact && lastExact && first == last && first == offset)
    h = HourOffset{year, month, day, hour, offset};
  return offset;
}

// Fills from the right with exactly `width` digits, so 7 with width 2 gives "07"; higher digits
// would be cut off. No terminator is written, and the returned pointer is where the next character
// goes.
char* putDigits(char* out, unsigned long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

}  // namespace

std::string rfc3339Text(int year, int month, int day, int hour, int minute, int second,
                        unsigned long micros, bool utc, HourOffset* hours) {
  // The zero date has no place in a calendar, so it becomes the first day of year 1 in UTC,
  // whatever the zone or time of day.
  if (year == 0 && month == 0 && day == 0) return "0001-01-01T00:00:00Z";
  // putDigits needs non-negative values that fit their width; anything else takes the snprintf
  // path below. Month and day may be 0, as in a stored 2024-00-00.
  const bool plain = year >= 1 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 &&
                     day <= 99 && hour >= 0 && hour <= 99 && minute >= 0 && minute <= 99 &&
                     second >= 0 && second <= 99;
  long offset = 0;
  if (!utc)
    offset = plain && hours ? localOffsetCached(year, month, day, hour, minute, second, *hours)
                            : localOffsetOf(year, month, day, hour, minute, second);
  char buf[64];
  std::string out;
  if (plain) {
    char* o = buf;
    o = putDigits(o, static_cast<unsigned long>(year), 4);
    *o++ = '-';
    o = putDigits(o, static_cast<unsigned long>(month), 2);
    *o++ = '-';
    o = putDigits(o, static_cast<unsigned long>(day), 2);
    *o++ = 'T';
    o = putDigits(o, static_cast<unsigned long>(hour), 2);
    *o++ = ':';
    o = putDigits(o, static_cast<unsigned long>(minute), 2);
    *o++ = ':';
    o = putDigits(o, static_cast<unsigned long>(second), 2);
    out.assign(buf, o);
  } else {
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                          minute, second);
    out.assign(buf, static_cast<size_t>(n));
  }
  if (micros > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lu", micros % 1000000);
    std::string f = frac;
    // Trailing zeros go, so 120000 micros turn from ".120000" into ".12".
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  // This also covers a local zone whose offset is zero at that moment.
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first because division and remainder of a negative number would spoil
    // the digits: -12600 becomes '-' and 12600, which gives "-03:30".
    long a = offset < 0 ? -offset : offset;
    if (a < 100 * 3600) {
      char* o = buf;
      *o++ = sign;
      o = putDigits(o, static_cast<unsigned long>(a / 3600), 2);
      *o++ = ':';
      o = putDigits(o, static_cast<unsigned long>((a / 60) % 60), 2);
      out.append(buf, o);
    } else {
      std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
      out += buf;
    }
  }
  return out;
}

std::string rfc3339(int year, int month, int day, int hour, int minute, int second,
                    unsigned long micros, bool utc) {
  return rfc3339Text(year, month, day, hour, minute, second, micros, utc, nullptr);
}

}  // namespace zelta::db
