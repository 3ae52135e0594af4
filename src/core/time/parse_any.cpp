/*
 * Turns free-form date text into a Time, and stored times into display text. ParseAny passes no
 * zone, lets parseTime work out the layout in a Parser, then has that Parser read the value.
 * UTC2Local builds on it and hands its input back when reading or converting fails.
 */
#include "core/time/parse_any.h"

#include <ctime>

#include "core/time/parser.h"

namespace zelta {

Result<Time> ParseAny(std::string_view text) {
  dateparse::Parser p;
  Status s = dateparse::parseTime(text, nullptr, p);
  if (!s.ok()) return s.error();
  return p.parse();
}

namespace {

// Needs v from 0 to 99, so UTC2Local sends the year 2014 as 20 and 14.
char* put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

}  // namespace

std::string UTC2Local(std::string_view text) {
  Result<Time> t = ParseAny(text);
  if (!t.ok()) return std::string(text);
  std::time_t sec = static_cast<std::time_t>(t->sec);
  std::tm tm{};
  if (localtime_r(&sec, &tm) == nullptr) return std::string(text);
  const long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) return std::string(text);  // no four-digit form
  char buf[19];
  char* o = buf;
  o = put2(o, static_cast<int>(year / 100));
  o = put2(o, static_cast<int>(year % 100));
  *o++ = '-';
  o = put2(o, tm.tm_mon + 1);
  *o++ = '-';
  o = put2(o, tm.tm_mday);
  *o++ = ' ';
  o = put2(o, tm.tm_hour);
  *o++ = ':';
  o = put2(o, tm.tm_min);
  *o++ = ':';
  o = put2(o, tm.tm_sec);
  return std::string(buf, sizeof buf);
}

}  // namespace zelta
