#pragma once
// The text of a dump: escaping, the value classes of result columns and how
// each class renders inside a row tuple. Pure functions, no database.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/result.h"

namespace zelta::vantor::mysqldump {

// Backslash escapes for a quoted SQL literal, in one pass: NUL, ', ", BS,
// LF, CR, byte 26 and the backslash itself; every other byte is copied.
std::string sanitize(std::string_view text);
void appendSanitized(std::string& out, std::string_view text);

enum class ValueClass { Integer, Float, Text, Time, Bytes, Raw };

// The class a result column renders as, from what the server says of it.
ValueClass classOf(const db::Column& col);

// Renders date-time text of the server ("YYYY-MM-DD[ hh:mm:ss[.f]]") without
// its fraction. A timestamp, read in UTC, is written in RFC 3339 with "Z". A
// date or date-time is written as its wall clock, without an offset: a server
// that converts offset literals to the session's zone (MySQL 8.0.19 and
// later) would shift every value by the offset under the file's
// TIME_ZONE='+00:00', while a plain literal reads back the same everywhere.
class TimeRenderer {
 public:
  // `utc`: a timestamp in UTC; else a wall clock.
  explicit TimeRenderer(bool utc) : utc_(utc) {}
  Status append(std::string& out, std::string_view serverText) const;

 private:
  bool utc_;
};

// Appends one rendered value (`null` for SQL NULL) to `out`.
Status appendValue(std::string& out, ValueClass cls, bool null, std::string_view text,
                   const TimeRenderer& times);

// "2024-05-01 10:00:00.5 +0800 CST m=+1.250000000": local time of `now`, zone,
// and the seconds since `start` on the monotonic clock.
std::string completionTime(std::chrono::system_clock::time_point now,
                           std::chrono::steady_clock::duration sinceStart);

// The monotonic time since this process started.
std::chrono::steady_clock::duration sinceProcessStart();

}  // namespace zelta::vantor::mysqldump
