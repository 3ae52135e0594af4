#include "core/time/zone.h"

#include <ctime>

namespace zelta {

int64_t daysFromCivil(int64_t y, int m, int d) {
  // Howard Hinnant's days_from_civil, valid for every year a date text can hold.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysIn(int month, int64_t year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return days[month - 1];
}

bool localZoneAt(int64_t sec, int32_t* offset, std::string* name) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  if (name != nullptr) *name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return true;
}

namespace {

bool localNameAt(int64_t sec, std::string_view name, int32_t* offset) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return false;
  if (name != tm.tm_zone) return false;
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  return true;
}

}  // namespace

bool localAbbreviation(std::string_view name, int64_t civil, int32_t* offset) {
  int32_t guess = 0;
  if (!localZoneAt(civil, &guess, nullptr)) return false;
  // The name in effect at that moment wins (a zone may use one name for two
  // offsets); otherwise its use half a year away, the other side of summer time.
  const int64_t moment = civil - guess;
  return localNameAt(moment, name, offset) || localNameAt(moment - 182 * 86400, name, offset) ||
         localNameAt(moment + 182 * 86400, name, offset);
}

Time Zone::fromCivil(int64_t civil, int32_t nsec) const {
  if (kind_ != Kind::kLocal) return Time{civil - offset_, nsec, offset_, name_};
  // Take the offset in effect at the civil time read as UTC, then correct it
  // once when the moment found lies on the other side of a transition.
  int32_t off = 0;
  if (!localZoneAt(civil, &off, nullptr)) return Time{civil, nsec, 0, "UTC"};
  int32_t off2 = off;
  if (localZoneAt(civil - off, &off2, nullptr) && off2 != off) off = off2;
  return at(civil - off, nsec);
}

Time Zone::at(int64_t sec, int32_t nsec) const {
  if (kind_ != Kind::kLocal) return Time{sec, nsec, offset_, name_};
  Time t{sec, nsec, 0, "UTC"};
  localZoneAt(sec, &t.offset, &t.zone);
  return t;
}

long localOffsetOf(int year, int month, int day, int hour, int minute, int second, bool* exact) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  if (exact)
    *exact = local.tm_year == year - 1900 && local.tm_mon == month - 1 && local.tm_mday == day &&
             local.tm_hour == hour && local.tm_min == minute && local.tm_sec == second;
  return local.tm_gmtoff;
}

}  // namespace zelta
