/*
 * Reads a date and time from text by walking a layout and the value side by side. For each layout
 * token, run calls a helper that reads the matching piece at vi_ and keeps the result in a local
 * variable. A mismatch ends the walk with an error quoting the value from vi_ on, so helpers leave
 * vi_ where it was when they fail. After the last token the 12-hour clock and the day are settled,
 * and the zone is chosen: a numeric offset first, then a zone name, then the caller's zone, else
 * UTC.
 */
#include "core/time/layout.h"

#include <fmt/core.h>

#include <array>

#include "core/log.h"

namespace zelta::dateparse {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Folds just the ASCII capitals of the text; lowerName must already be lower-case, as the name
// tables are.
bool equalFold(std::string_view text, std::string_view lowerName) {
  if (text.size() != lowerName.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lowerName[i]) return false;
  }
  return true;
}

bool startsWith(std::string_view s, size_t at, std::string_view prefix) {
  // Needs at to be no greater than s.size(), otherwise the unsigned subtraction wraps round.
  if (s.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (s[at + k] != prefix[k]) return false;
  }
  return true;
}

// How many times `c` repeats from `at`, counting at most `max`.
size_t runOf(std::string_view s, size_t at, char c, size_t max) {
  size_t n = 0;
  while (n < max && at + n < s.size() && s[at + n] == c)
    ++n;
  return n;
}

// Length of a zone abbreviation at the start of `v`: three capitals, four
// ending in T, or GMT with an optional signed hour; 0 when there is none.
size_t zoneNameLength(std::string_view v, int32_t* gmtOffset) {
  *gmtOffset = 0;
  if (v.size() < 3) return 0;
  if (v.substr(0, 3) == "GMT") {
    if (v.size() > 4 && (v[3] == '+' || v[3] == '-') && isDigit(v[4])) {
      size_t k = 4;
      int hours = 0;
      while (k < v.size() && isDigit(v[k])) {
        // Stops growing at three significant digits so that a long run cannot overflow, while k
        // still passes over every digit. GMT+3 gives 10800 and length 5; GMT+0100 reaches 100 and
        // falls back to length 3.
        if (hours < 100) hours = hours * 10 + (v[k] - '0');
        ++k;
      }
      // A longer number is an offset of its own (GMT+0100), read by the next token.
      if (hours <= 23) {
        *gmtOffset = (v[3] == '-' ? -hours : hours) * 3600;
        return k;
      }
    }
    return 3;
  }
  size_t upper = 0;
  // Counts to five, not four, so that a longer run of capitals is told apart from a four-letter
  // name: CEST gives 4, ABCDE gives 0.
  while (upper < v.size() && upper < 5 && isUpper(v[upper]))
    ++upper;
  if (upper == 3) return 3;
  if (upper == 4 && v[3] == 'T') return 4;
  return 0;
}

// Holds the position in the value and the parts of the last offset read. vi_ never passes the end
// of value_, which the helpers rely on when they subtract it from the size.
class Reader {
 public:
  Reader(std::string_view layout, std::string_view value) : layout_(layout), value_(value) {}

  Result<Time> run(const Zone* loc);

 private:
  Error mismatch(std::string_view elem) const {
    return fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", log::quote(value_),
                            log::quote(layout_), log::quote(value_.substr(vi_)), log::quote(elem)));
  }
  // Exactly `n` digits.
  bool fixed(size_t n, int* out) {
    if (value_.size() - vi_ < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = value_[vi_ + k];
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    vi_ += n;
    *out = v;
    return true;
  }
  // One digit, or two when a second follows.
  bool oneOrTwo(int* out) {
    if (vi_ >= value_.size() || !isDigit(value_[vi_])) return false;
    // Takes the second digit whenever there is one, so with no separator 112 is read as 11 and the
    // 2 is left for the next token.
    if (vi_ + 1 < value_.size() && isDigit(value_[vi_ + 1])) return fixed(2, out);
    return fixed(1, out);
  }
  // A point and `n` digits (n == 0: as many as there are); nanoseconds from the
  // first nine.
  bool fraction(size_t n, int32_t* out) {
    if (vi_ >= value_.size() || value_[vi_] != '.') return false;
    size_t k = vi_ + 1;
    size_t end = k;
    while (end < value_.size() && isDigit(value_[end]) && (n == 0 || end - k < n))
      ++end;
    // A given n must be met in full. Digits beyond n are left in the value for the next token.
    if (end == k || (n != 0 && end - k != n)) return false;
    int32_t ns = 0;
    // Pads on the right to nine digits, so .5 gives 500000000; digits after the ninth are consumed
    // but dropped.
    for (size_t d = 0; d < 9; ++d)
      ns = ns * 10 + (k + d < end ? value_[k + d] - '0' : 0);
    *out = ns;
    vi_ = end;
    return true;
  }
  bool name(const std::string_view* names, size_t count, size_t prefixLen, int* index) {
    for (size_t k = 0; k < count; ++k) {
      // With a prefix length just that many letters are compared and consumed: for June and a
      // prefix of 3, Jun matches and the e stays in the value. Zero asks for the full name.
      size_t len = prefixLen != 0 ? prefixLen : names[k].size();
      if (value_.size() - vi_ >= len &&
          equalFold(value_.substr(vi_, len), names[k].substr(0, len))) {
        vi_ += len;
        *index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool offset(bool colon, bool minutes, int32_t* out) {
    if (vi_ >= value_.size() || (value_[vi_] != '+' && value_[vi_] != '-')) return false;
    const size_t start = vi_;
    const bool negative = value_[vi_] == '-';
    ++vi_;
    int hh = 0, mm = 0;
    bool ok = fixed(2, &hh);
    if (ok && minutes) {
      // The index moves on even when the character is not a colon; the reset to start below makes
      // up for that.
      if (colon) ok = vi_ < value_.size() && value_[vi_++] == ':';
      ok = ok && fixed(2, &mm);
    }
    if (!ok) {
      vi_ = start;
      return false;
    }
    *out = (negative ? -1 : 1) * (hh * 3600 + mm * 60);
    // Kept apart for the range checks in run, since the combined seconds would hide a part such as
    // 75 minutes. For -05:30 the offset is -(5 * 3600 + 30 * 60) = -19800.
    offsetHours_ = hh;
    offsetMinutes_ = mm;
    return true;
  }

  std::string_view layout_, value_;
  size_t vi_ = 0;
  int offsetHours_ = 0, offsetMinutes_ = 0;
};

Result<Time> Reader::run(const Zone* loc) {
  // These values stand for whatever the layout does not mention: year 0, the first of January,
  // midnight.
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool pm = false, am = false;
  bool haveOffset = false;
  int32_t zoneOffset = 0;
  std::string_view zoneName;
  int32_t gmtOffset = 0;

  size_t li = 0;
  const size_t ln = layout_.size();
  auto rest = [&](std::string_view token) { return startsWith(layout_, li, token); };
  auto fractionNext = [&](size_t at) {
    return at + 1 < ln && layout_[at] == '.' && layout_[at + 1] == 'f';
  };

  while (li < ln) {
    const char c = layout_[li];
    if (c == ' ') {
      // A run of blanks matches a run of blanks, or the end of the input.
      while (li < ln && layout_[li] == ' ')
        ++li;
      // The value may end here, but other text in place of the blank is a mismatch. Later tokens
      // still have to find their own text.
      if (vi_ < value_.size() && value_[vi_] != ' ') return mismatch(" ");
      while (vi_ < value_.size() && value_[vi_] == ' ')
        ++vi_;
      continue;
    }
    int n = 0;
    std::string_view token;
    bool ok = true;
    bool seconds = false;
    // Tokens by their first byte, longest first.
    const size_t run = c == '.' ? 0 : runOf(layout_, li, c, 4);
    if (c == 'Y' && run >= 4) {
      token = "YYYY";
      ok = fixed(4, &n);
      year = n;
    } else if (c == 'Y' && run >= 2) {
      token = "YY";
      ok = fixed(2, &n);
      // Two-digit years split at 69: 69 gives 1969 and 68 gives 2068.
      year = n >= 69 ? 1900 + n : 2000 + n;
    } else if (c == 'M' && run >= 3) {
      token = run == 4 ? "MMMM" : "MMM";
      ok = name(kMonths.data(), kMonths.size(), run == 4 ? 0 : 3, &n);
      month = n + 1;
    } else if (c == 'M') {
      token = run == 2 ? "MM" : "M";
      ok = run == 2 ? fixed(2, &month) : oneOrTwo(&month);
      // A number that reads well but is out of range gets an error of its own, ahead of the
      // general mismatch below.
      if (ok && (month < 1 || month > 12)) return fail("month out of range");
    } else if (c == 'D') {
      token = run >= 2 ? "DD" : "D";
      // The day's range depends on month and year, which may come later in the layout, so it is
      // checked after the loop.
      ok = run >= 2 ? fixed(2, &day) : oneOrTwo(&day);
    } else if (c == 'W' && run >= 3) {
      token = "WWW";
      // The weekday has to be a known name but takes no part in the result.
      ok = name(kWeekdays.data(), kWeekdays.size(), 3, &n);
    } else if (c == 'h' && run >= 2) {
      token = "hh";
      ok = fixed(2, &hour);
      if (ok && hour > 23) return fail("hour out of range");
    } else if (c == 'I') {
      token = run >= 2 ? "II" : "I";
      ok = run >= 2 ? fixed(2, &hour) : oneOrTwo(&hour);
      if (ok && hour > 12) return fail("hour out of range");
    } else if (c == 'm') {
      token = run >= 2 ? "mm" : "m";
      ok = run >= 2 ? fixed(2, &minute) : oneOrTwo(&minute);
      if (ok && minute > 59) return fail("minute out of range");
    } else if (c == 's') {
      token = run >= 2 ? "ss" : "s";
      ok = run >= 2 ? fixed(2, &second) : oneOrTwo(&second);
      if (ok && second > 59) return fail("second out of range");
      seconds = true;
    } else if (c == '.' && fractionNext(li)) {
      // The number of f letters is the number of digits required: .fff needs a point and three
      // digits.
      const size_t f = runOf(layout_, li + 1, 'f', ln);
      token = layout_.substr(li, f + 1);
      ok = fraction(f, &nsec);
    } else if ((c == 'P' || c == 'p') && run >= 2) {
      token = layout_.substr(li, 2);
      const bool upper = c == 'P';
      ok = value_.size() - vi_ >= 2;
      if (ok) {
        std::string_view v = value_.substr(vi_, 2);
        // The case of the token fixes the case of the marker: PP accepts PM or AM, pp accepts pm
        // or am. The hour is adjusted after the loop, as the marker may precede it.
        if (v == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (v == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        if (ok) vi_ += 2;
      }
    } else if (c == 'Z' && run >= 3) {
      token = "ZZZ";
      size_t len = zoneNameLength(value_.substr(vi_), &gmtOffset);
      ok = len > 0;
      zoneName = value_.substr(vi_, len);
      vi_ += len;
    } else if (c == '+' && (rest("+HH:MM") || rest("+HHMM") || rest("+HH"))) {
      // The longer forms are tried first because +HH is also the start of +HHMM. The token's
      // length then tells offset what to read: 6 has a colon, 3 has no minutes.
      token = rest("+HH:MM") ? "+HH:MM" : rest("+HHMM") ? "+HHMM" : "+HH";
      ok = offset(token.size() == 6, token.size() != 3, &zoneOffset);
      if (ok && offsetHours_ > 23) return fail("time zone offset hour out of range");
      if (ok && offsetMinutes_ > 59) return fail("time zone offset minute out of range");
      haveOffset = ok;
    } else {
      // Literal text; "am" is written by the scanner as text, not as the token m.
      token = c == 'a' && rest("am") ? "am" : layout_.substr(li, 1);
      // A digit left in the layout is a number the scanner could not place (a
      // three-digit day, a year after an unusual dash); matched as text it would
      // silently give a default in its place.
      ok = !isDigit(c) && startsWith(value_, vi_, token);
      if (ok) vi_ += token.size();
    }
    if (!ok) return mismatch(token);
    li += token.size();
    // A fraction of a second may follow the seconds where the layout has none.
    if (seconds && !fractionNext(li) && vi_ + 1 < value_.size() && value_[vi_] == '.' &&
        isDigit(value_[vi_ + 1])) {
      // The condition has already found a point and a digit, so this call succeeds and its result
      // is not needed.
      fraction(0, &nsec);
    }
  }
  if (vi_ < value_.size()) {
    return fail(fmt::format("parsing time {}: extra text: {}", log::quote(value_),
                            log::quote(value_.substr(vi_))));
  }

  // 12 PM stays 12 and 12 AM becomes 0; 3 PM becomes 15.
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  if (day < 1 || day > daysIn(month, year)) return fail("day out of range");
  // The clock reading in seconds with no zone applied. The returns below subtract an offset or
  // leave the conversion to a Zone: 12:00 at +02:00 becomes 10:00 UTC.
  const int64_t civil =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;

  // The number decides the instant even when a name was read too; the name is just carried along.
  if (haveOffset) return Time{civil - zoneOffset, nsec, zoneOffset, std::string(zoneName)};
  if (zoneName == "UTC") return Zone::utc().fromCivil(civil, nsec);
  if (!zoneName.empty()) {
    int32_t local = 0;
    if (localAbbreviation(zoneName, civil, &local)) {
      return Time{civil - local, nsec, local, std::string(zoneName)};
    }
    // A name that localAbbreviation does not resolve is kept with gmtOffset, which is 0 unless the
    // text was of the form GMT+3.
    return Time{civil - gmtOffset, nsec, gmtOffset, std::string(zoneName)};
  }
  if (loc != nullptr) return loc->fromCivil(civil, nsec);
  return Zone::utc().fromCivil(civil, nsec);
}

}  // namespace

// loc is used when the text names no zone of its own, and may be null, which means UTC.
Result<Time> readLayout(std::string_view layout, std::string_view value, const Zone* loc) {
  return Reader(layout, value).run(loc);
}

}  // namespace zelta::dateparse
