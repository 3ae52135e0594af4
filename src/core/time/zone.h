#pragma once
// Instants, civil dates and the zones that the date parser reads times in.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelta {

// A moment together with the zone it was read in.
struct Time {
  int64_t sec = 0;     // seconds since 1970-01-01 00:00:00 UTC
  int32_t nsec = 0;    // 0 to 999999999
  int32_t offset = 0;  // seconds east of UTC of the zone
  std::string zone;    // the zone's abbreviation; empty for a bare numeric offset
};

// A zone to read zone-less times in: UTC, the process's local zone (TZ), or a
// fixed offset under a name.
class Zone {
 public:
  static Zone utc() { return Zone(Kind::kUtc, 0, "UTC"); }
  static Zone local() { return Zone(Kind::kLocal, 0, ""); }
  static Zone fixed(std::string name, int32_t offset) {
    return Zone(Kind::kFixed, offset, std::move(name));
  }

  // The moment at which this zone's wall clock shows `civil` (the civil time's
  // seconds counted as if it were UTC).
  Time fromCivil(int64_t civil, int32_t nsec) const;
  // The moment `sec` seen in this zone.
  Time at(int64_t sec, int32_t nsec) const;

 private:
  enum class Kind { kUtc, kLocal, kFixed };
  Zone(Kind kind, int32_t offset, std::string name)
      : kind_(kind), offset_(offset), name_(std::move(name)) {}

  Kind kind_;
  int32_t offset_;
  std::string name_;
};

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int month, int day);
int daysIn(int month, int64_t year);

// The local zone's offset and abbreviation at `sec`; false when the C library
// cannot convert it.
bool localZoneAt(int64_t sec, int32_t* offset, std::string* name);

// The offset of the local zone whose abbreviation is `name`, preferring the one
// in effect around the civil time `civil`, else the one half a year away (the
// other side of summer time); false when the local zone uses neither name.
bool localAbbreviation(std::string_view name, int64_t civil, int32_t* offset);

// The local zone's offset, in seconds east of UTC, at a local wall-clock
// time as mktime settles it (times in a gap or an overlap included).
// `exact`, when given, tells whether that wall-clock time exists as written.
long localOffsetOf(int year, int month, int day, int hour, int minute, int second,
                   bool* exact = nullptr);

}  // namespace zelta
