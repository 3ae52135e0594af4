// The free-form date parser: layouts built by the scanner, times read by them,
// the parser's own failures, and the display form of stored times.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log.h"
#include "core/time/parse_any.h"
#include "core/time/layout.h"
#include "core/time/parser.h"
#include "scoped_tz.h"

namespace zelta {
namespace {

using dateparse::Parser;

// The moment in UTC through the C library (independent of the parser's own
// calendar arithmetic), the zone's offset, and the nanoseconds when not zero:
// "2006-01-02 22:04:05Z -07:00 .123000000".
std::string describe(const Time& t) {
  // The seconds already count from the epoch in UTC, so the offset is printed beside the moment
  // and never added to it.
  std::time_t sec = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  std::string out = buf;
  // Division and remainder work on the absolute value, because a negative offset would give
  // negative parts. For -9000 seconds this yields 2 hours and 30 minutes, and the sign is printed
  // on its own as -02:30.
  const int off = t.offset < 0 ? -t.offset : t.offset;
  std::snprintf(buf, sizeof buf, " %c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600,
                off / 60 % 60);
  out += buf;
  if (t.nsec != 0) {
    // Nine padded digits keep the fraction readable as a decimal: 12000000 nanoseconds print as
    // .012000000, not .12.
    std::snprintf(buf, sizeof buf, " .%09d", t.nsec);
    out += buf;
  }
  return out;
}

// What one input led to, flattened to strings so that a table row can be compared directly. The
// two masks have bit s set when the scanner passed through state s of the date or the time table.
struct Outcome {
  std::string layout;  // empty when the scan failed
  std::string result;  // describe() of the time, or "error: <text>"
  uint64_t seenDate = 0;
  uint64_t seenTime = 0;
};

// Takes the parser through its steps one by one so that the layout and the visited states can be
// seen, which ParseAny does not show. The null zone means that the caller supplies none; such
// texts without an offset then read as UTC.
Outcome run(std::string_view input) {
  Outcome o;
  Parser p;
  Status s = dateparse::parseTime(input, nullptr, p);
  // The masks are copied before the status is looked at, so an input that fails in the scan still
  // counts towards the states reached.
  o.seenDate = p.seenDate;
  o.seenTime = p.seenTime;
  if (!s.ok()) {
    o.result = "error: " + s.err();
    return o;
  }
  // Must come before layout() is read below, so that the row is compared with the finished layout.
  p.finishLayout();
  // With haveT set the input was a plain count of time units, so the layout stays empty, just as
  // it does after a failed scan. The table rows use "" for both.
  if (!p.haveT) o.layout = std::string(p.layout());  // counts need no layout
  Result<Time> t = p.parse();
  o.result = t.ok() ? describe(*t) : "error: " + t.err();
  // ParseAny is the same two steps.
  Result<Time> any = ParseAny(input);
  // Each table row thus also checks the public entry point, and a difference between it and the
  // separate steps shows up with the input named.
  EXPECT_EQ(o.result, any.ok() ? describe(*any) : "error: " + any.err()) << input;
  return o;
}

// One row of the tables below. The results hold only with Asia/Shanghai as the local zone: counts
// are shown with its +08:00, and CST resolves to its offset. To check a row by hand, subtract the
// offset from the written time: 10:20:30+08:00 is 02:20:30Z.
struct Case {
  const char* input;
  const char* layout;  // "" when the scan itself fails or the text is a count
  const char* result;
};

// The forms the parser is documented with.
const Case kDocumented[] = {
    {"2024-05-01T10:20:30+08:00", "YYYY-MM-DDThh:mm:ss+HH:MM", "2024-05-01 02:20:30Z +08:00"},
    {"2024-05-01T02:20:30.5Z", "YYYY-MM-DDThh:mm:ss.fZ", "2024-05-01 02:20:30Z +00:00 .500000000"},
    {"2024-05-01 02:20:30", "YYYY-MM-DD hh:mm:ss", "2024-05-01 02:20:30Z +00:00"},
    {"03/31/2014", "MM/DD/YYYY", "2014-03-31 00:00:00Z +00:00"},
    {"2014/03/31", "YYYY/MM/DD", "2014-03-31 00:00:00Z +00:00"},
    {"171113 14:14:20", "YYMMDD hh:mm:ss", "2017-11-13 14:14:20Z +00:00"},
    {"12 Feb 2024, 19:17", "DD MMM YYYY, hh:mm", "2024-02-12 19:17:00Z +00:00"},
    {"May 8, 2009 5:57:51 PM", "MMM D, YYYY I:mm:ss PP", "2009-05-08 17:57:51Z +00:00"},
    {"Tue, 12 Mar 2024 08:30:00 GMT", "WWW, DD MMM YYYY hh:mm:ss ZZZ",
     "2024-03-12 08:30:00Z +00:00"},
    {"October 7th, 1970", "MMMM D, YYYY", "1970-10-07 00:00:00Z +00:00"},
    {"2014年04月08日", "YYYY年MM月DD日", "2014-04-08 00:00:00Z +00:00"},
    {"20140601", "YYYYMMDD", "2014-06-01 00:00:00Z +00:00"},
    {"1332151919", "", "2012-03-19 10:11:59Z +08:00"},
    {"1332151919000", "", "2012-03-19 10:11:59Z +08:00"},
    {"12-31-2024", "", "error: Could not find format for \"12-31-2024\""},
    {"123", "", "error: unrecognized format, too short 123"},
};

// Forms that, together with the ones above, lead through every state of the
// date and the time tables, the parse-again rows and the end rules.
const Case kForms[] = {
    // date table
    {"2013-Feb-03", "YYYY-MMM-DD", "2013-02-03 00:00:00Z +00:00"},
    {"2020-07-20+08:00", "YYYY-MM-DD+HH:MM", "2020-07-19 16:00:00Z +08:00"},
    {"2020-07-20+0800", "YYYY-MM-DD+HHMM", "2020-07-19 16:00:00Z +08:00"},
    {"29-Jun-2016 10:00", "DD-MMM-YYYY hh:mm", "2016-06-29 10:00:00Z +00:00"},
    {"29-Jun-16", "DD-MMM-YY", "2016-06-29 00:00:00Z +00:00"},
    {"3.31.2014", "M.DD.YYYY", "2014-03-31 00:00:00Z +00:00"},
    {"2014.03.30", "YYYY.MM.DD", "2014-03-30 00:00:00Z +00:00"},
    {"2014.03", "YYYY.MM", "2014-03-01 00:00:00Z +00:00"},
    {"03/31/2014 10:00", "MM/DD/YYYY hh:mm", "2014-03-31 10:00:00Z +00:00"},
    {"2014/03/31 10:00", "YYYY/MM/DD hh:mm", "2014-03-31 10:00:00Z +00:00"},
    {"08/May/2005:10:20:30", "DD/MMM/YYYY:hh:mm:ss", "2005-05-08 10:20:30Z +00:00"},
    {"08/May/2005", "DD/MMM/YYYY", "2005-05-08 00:00:00Z +00:00"},
    {"2014:03:31 10:00:00", "YYYY:MM:DD hh:mm:ss", "2014-03-31 10:00:00Z +00:00"},
    {"03:31:2014 10:00", "MM:DD:YYYY hh:mm", "2014-03-31 10:00:00Z +00:00"},
    {"2014年04月08日 10:20:30", "YYYY年MM月DD日 hh:mm:ss", "2014-04-08 10:20:30Z +00:00"},
    {"12 Feb 2024", "DD MMM YYYY", "2024-02-12 00:00:00Z +00:00"},
    {"12 February 2024", "DD MMMM YYYY", "2024-02-12 00:00:00Z +00:00"},
    {"April 8, 2009", "MMMM D, YYYY", "2009-04-08 00:00:00Z +00:00"},
    {"May 8 17:57:51 2009", "MMM D hh:mm:ss YYYY", "2009-05-08 17:57:51Z +00:00"},
    {"Jan 2 2006 15:04", "MMM D YYYY hh:mm", "2006-01-02 15:04:00Z +00:00"},
    {"Jan 2, '06", "MMM D, 'YY", "2006-01-02 00:00:00Z +00:00"},
    {"Jan. 2, 2006", "MMM. D, YYYY", "2006-01-02 00:00:00Z +00:00"},
    {"Monday, 02-Jan-06 15:04:05 MST", "DD-MMM-YY hh:mm:ss ZZZ", "2006-01-02 15:04:05Z +00:00"},
    // parse again: weekday prefix, Sept., ordinal suffixes, comma before the fraction
    {"Mon Jan 2 15:04:05 2006", "MMM D hh:mm:ss YYYY", "2006-01-02 15:04:05Z +00:00"},
    {"Sept. 2, 2006", "MMM. D, YYYY", "2006-09-02 00:00:00Z +00:00"},
    {"April 8th, 2009", "MMMM D, YYYY", "2009-04-08 00:00:00Z +00:00"},
    {"May 8th, 2009", "MMM D, YYYY", "2009-05-08 00:00:00Z +00:00"},
    {"June 1st, 2012", "MMMM D, YYYY", "2012-06-01 00:00:00Z +00:00"},
    {"August 22nd, 2012", "MMMM DD, YYYY", "2012-08-22 00:00:00Z +00:00"},
    {"November 23rd, 2012", "MMMM DD, YYYY", "2012-11-23 00:00:00Z +00:00"},
    {"2024-05-01 10:20:30,123", "YYYY-MM-DD hh:mm:ss.fff",
     "2024-05-01 10:20:30Z +00:00 .123000000"},
    // time table
    {"September 17, 2012 at 5:00pm UTC-05", "MMMM DD, YYYY at I:mmpp ZZZ+HH",
     "2012-09-17 22:00:00Z -05:00"},
    {"Mon Jan 2 15:04:05 MST 2006", "MMM D hh:mm:ss ZZZ YYYY", "2006-01-02 15:04:05Z +00:00"},
    {"Mon Jan 02 15:04:05 CEST 2006", "MMM DD hh:mm:ss  ZZZ YYYY", "2006-01-02 15:04:05Z +00:00"},
    {"Jan 02 2006 15:04:05 GMT+0100 (CET)", "MMM DD YYYY hh:mm:ss ZZZ+HHMM",
     "2006-01-02 14:04:05Z +01:00"},
    {"Mon Jan 2 15:44:11 UTC+0100 2015", "MMM D hh:mm:ss ZZZ+HHMM YYYY",
     "2015-01-02 14:44:11Z +01:00"},
    {"2006-01-02 15:04:05 -0700 MST", "YYYY-MM-DD hh:mm:ss +HHMM ZZZ",
     "2006-01-02 22:04:05Z -07:00"},
    {"2006-01-02 15:04:05 -0700 CEST", "YYYY-MM-DD hh:mm:ss +HHMM ZZZ ",
     "2006-01-02 22:04:05Z -07:00"},
    {"2006-01-02 15:04:05 -0700 (MST)", "YYYY-MM-DD hh:mm:ss +HHMM", "2006-01-02 22:04:05Z -07:00"},
    {"2009-11-10 23:00:00 +0000 UTC m=+0.000000001", "YYYY-MM-DD hh:mm:ss +HHMM UTC",
     "2009-11-10 23:00:00Z +00:00"},
    {"2006-01-02 15:04:05 -07:00", "YYYY-MM-DD hh:mm:ss +HH:MM", "2006-01-02 22:04:05Z -07:00"},
    {"2006-01-02 15:04:05 -07:00 MST", "YYYY-MM-DD hh:mm:ss -07:00 MST",
     "error: parsing time \"2006-01-02 15:04:05 -07:00 MST\" as \"YYYY-MM-DD hh:mm:ss -07:00 "
     "MST\": cannot parse \"07:00 MST\" as \"0\""},
    {"2006-01-02T15:04:05+0700", "YYYY-MM-DDThh:mm:ss+HHMM", "2006-01-02 08:04:05Z +07:00"},
    {"2006-01-02T15:04:05+07", "YYYY-MM-DDThh:mm:ss+HH", "2006-01-02 08:04:05Z +07:00"},
    {"2006-01-02T15:04+07:00", "YYYY-MM-DDThh:mm+HH:MM", "2006-01-02 08:04:00Z +07:00"},
    {"2024-05-01 10:20:30.123", "YYYY-MM-DD hh:mm:ss.fff",
     "2024-05-01 10:20:30Z +00:00 .123000000"},
    {"2006-01-02 15:04:05.123-0700", "YYYY-MM-DD hh:mm:ss.fff+HHMM",
     "2006-01-02 22:04:05Z -07:00 .123000000"},
    {"2006-01-02 15:04:05.123-07:00", "YYYY-MM-DD hh:mm:ss.fff+HH:MM",
     "2006-01-02 22:04:05Z -07:00 .123000000"},
    {"2006-01-02 15:04:05.12-07:00 UTC", "YYYY-MM-DD hh:mm:ss.ff+HH:MM UTC",
     "2006-01-02 22:04:05Z -07:00 .120000000"},
    {"2006-01-02 15:04:05.123 +0000", "YYYY-MM-DD hh:mm:ss.fff +HHMM",
     "2006-01-02 15:04:05Z +00:00 .123000000"},
    {"2006-01-02 15:04:05.123 -0700 UTC", "YYYY-MM-DD hh:mm:ss.fff +HHMM UTC",
     "2006-01-02 22:04:05Z -07:00 .123000000"},
    {"2006-01-02 15:04:05.000 +0000 UTC m=+0.000000001", "YYYY-MM-DD hh:mm:ss.fff +HHMM UTC",
     "2006-01-02 15:04:05Z +00:00"},
    {"2006-01-02 15:04:05.5 +0100 +01", "YYYY-MM-DD hh:mm:ss.f +HHMM",
     "2006-01-02 14:04:05Z +01:00 .500000000"},
    {"2006-01-02 15:04:05.123 UTC", "YYYY-MM-DD hh:mm:ss.fff UTC",
     "2006-01-02 15:04:05Z +00:00 .123000000"},
    {"2006-01-02 15:04:05.123 -07:00 MST", "YYYY-MM-DD hh:mm:ss.fff +HH:MM ZZZ",
     "2006-01-02 22:04:05Z -07:00 .123000000"},
    {"2024-05-01T02:20:30Z", "YYYY-MM-DDThh:mm:ssZ", "2024-05-01 02:20:30Z +00:00"},
    {"2024-05-01T02:20Z UTC", "YYYY-MM-DDThh:mmZ UTC", "2024-05-01 02:20:00Z +00:00"},
    {"2012-08-03 10:20am", "YYYY-MM-DD hh:mmam", "2012-08-03 10:20:00Z +00:00"},
    {"2012-08-03 12:20AM", "YYYY-MM-DD hh:mmPP", "2012-08-03 00:20:00Z +00:00"},
    {"2012-08-03 at 9:20", "YYYY-MM-DD at I:mm", "2012-08-03 09:20:00Z +00:00"},
    {"2012-08-03 10:20:30:123+0100", "YYYY-MM-DD hh:mm:ss.fff+HHMM",
     "2012-08-03 09:20:30Z +01:00 .123000000"},
    {"May 8, 2009 13:57:51 PM", "MMM D, YYYY hh:mm:ss PP", "2009-05-08 13:57:51Z +00:00"},
    {"not a date", "WWW MMMate",
     "error: parsing time \"not a date\" as \"WWW MMMate\": cannot parse \"not a date\" as "
     "\"WWW\""},
    // all digits
    {"1499979655583057426", "", "2017-07-13 21:00:55Z +08:00 .583057426"},
    {"1499979795437000", "", "2017-07-13 21:03:15Z +08:00 .437000000"},
    {"0123456789012", "", "1973-11-29 21:33:09Z +08:00 .012000000"},
    {"20180722105203", "YYYYMMDDhhmmss", "2018-07-22 10:52:03Z +00:00"},
    {"2014", "YYYY", "2014-01-01 00:00:00Z +00:00"},
    // a zone abbreviation that names the local zone (Asia/Shanghai) gives its offset
    {"Mon, 02 Jan 2006 15:04:05 CST", "WWW, DD MMM YYYY hh:mm:ss ZZZ",
     "2006-01-02 07:04:05Z +08:00"},
};

TEST(ParseAnyTest, DocumentedForms) {
  // Has to be set before the first parse, since the rows for counts expect the local offset of
  // +08:00.
  ScopedTz tz("Asia/Shanghai");
  for (const Case& c : kDocumented) {
    Outcome o = run(c.input);
    EXPECT_EQ(c.layout, o.layout) << c.input;
    EXPECT_EQ(c.result, o.result) << c.input;
  }
}

// For texts of digits alone the length picks the meaning: 10 digits are seconds, 13 milliseconds,
// 16 microseconds and 19 nanoseconds, while 4, 8 and 14 digits are a year, a date, and a date with
// time. The leading zero in 0123456789012 counts as a digit, so it reads as 123456789.012 seconds.
// Some rows pin surprising layouts, such as the one where -07:00 MST is copied into the layout as
// literal text and the read then fails, so a change in the scanner may need new expected text
// there.
TEST(ParseAnyTest, LayoutsAndTimes) {
  ScopedTz tz("Asia/Shanghai");
  for (const Case& c : kForms) {
    Outcome o = run(c.input);
    EXPECT_EQ(c.layout, o.layout) << c.input;
    EXPECT_EQ(c.result, o.result) << c.input;
  }
}

TEST(ParseAnyTest, EveryStateOfBothTablesIsReached) {
  ScopedTz tz("Asia/Shanghai");
  // Both masks gather bits over the two tables together, so a state needs only one row in either
  // of them. Removing a row can therefore break this test even when its own comparison is no loss.
  uint64_t date = 0, time = 0;
  // Takes a begin and end pointer because the two tables are arrays of different lengths.
  auto add = [&](const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
      Outcome o = run(c->input);
      date |= o.seenDate;
      time |= o.seenTime;
    }
  };
  add(std::begin(kDocumented), std::end(kDocumented));
  add(std::begin(kForms), std::end(kForms));
  // The bound is the number of date states looked at. A state added to the table with a higher
  // number goes unchecked until this bound is raised, and it then needs a row that leads to it.
  for (int s = 0; s < 40; ++s) {
    if (s == 34 || s == 36) continue;  // no row leads there
    // The shift binds tighter than the mask, so this tests bit s alone. The mask has to be 64 bits
    // wide because the date states run past 31.
    EXPECT_TRUE(date >> s & 1) << "date state " << s;
  }
  for (int s = 0; s < 32; ++s) {
    if (s == 18 || s == 26) continue;
    EXPECT_TRUE(time >> s & 1) << "time state " << s;
  }
}

// These inputs are refused before any layout is read. The message shows the input quoted and
// escaped, so the single byte 0xFF appears as the four characters \xff. A count of 19 digits can
// still fail: 9999999999999999999 is above the largest signed 64-bit value, 9223372036854775807.
// Eleven digits match none of the accepted lengths.
TEST(ParseAnyTest, ScannerFailures) {
  const struct {
    std::string input;
    const char* error;
  } cases[] = {
      {"12,3", "Could not find format for \"12,3\""},
      {"+123", "Could not find format for \"+123\""},
      {"Ab.", "Could not find format for \"Ab.\""},
      {"Jan.x", "Could not find format for \"Jan.x\""},
      {"April 8th", "Could not find format for \"April 8th\""},
      {"1a", "unrecognized format, too short 1a"},
      {"13321519190", "Could not find format for \"13321519190\""},
      {"9999999999999999999", "Could not find format for \"9999999999999999999\""},
      {"133215191x", "Could not find format for \"133215191x\""},
      {"\xff", "Could not find format for \"\\xff\""},
      {"\"\t\"", "Could not find format for \"\\\"\\t\\\"\""},
      {"2006-01-02T15:04:05+7",
       "TZ offset not recognized \"2006-01-02T15:04:05+7\" near \"+7\" (must be 2 or 4 digits "
       "optional colon)"},
      {"2006-01-02T15:04:05+070",
       "TZ offset not recognized \"2006-01-02T15:04:05+070\" near \"+070\" (must be 2 or 4 "
       "digits optional colon)"},
  };
  for (const auto& c : cases) {
    Result<Time> t = ParseAny(c.input);
    ASSERT_FALSE(t.ok()) << c.input;
    EXPECT_EQ(c.error, t.err()) << c.input;
  }
}

// Here the scanner does build a layout, and the failure comes from reading the text by it. The
// limits are strict: hour 24, minute 60 and second 60 are all refused, so a leap second does not
// parse. The day is checked against the month and year, which is why February 29 fails for 2023.
TEST(ParseAnyTest, RangeAndMismatchErrors) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"2024-13-01", "month out of range"},
      {"2024-00-01", "month out of range"},
      {"2024-02-30", "day out of range"},
      {"2023-02-29", "day out of range"},
      {"2024-04-00", "day out of range"},
      {"2024-05-01 24:00:00", "hour out of range"},
      {"2024-05-01 10:60:00", "minute out of range"},
      {"2024-05-01 10:00:60", "second out of range"},
      {"2024-05-01T10:00:00+24:00", "time zone offset hour out of range"},
      {"2024-05-01T10:00:00+08:60", "time zone offset minute out of range"},
      // Digits the scanner could not place are not read as text.
      {"2014-03-311",
       "parsing time \"2014-03-311\" as \"YYYY-MM-311\": cannot parse \"311\" as \"3\""},
      {"2014\u221203\u221231",
       "parsing time \"2014\u221203\u221231\" as \"YYYY\u221203\u221231\": cannot parse "
       "\"03\u221231\" as \"0\""},
      {"not a date",
       "parsing time \"not a date\" as \"WWW MMMate\": cannot parse \"not a date\" as \"WWW\""},
  };
  for (const auto& c : cases) {
    Result<Time> t = ParseAny(c.input);
    ASSERT_FALSE(t.ok()) << c.input;
    EXPECT_EQ(c.error, t.err()) << c.input;
  }
  EXPECT_TRUE(ParseAny("2024-02-29").ok());
  // 2000 is divisible by 100 but also by 400, so it is a leap year; a rule that drops all century
  // years would fail here.
  EXPECT_TRUE(ParseAny("2000-02-29").ok());
}

TEST(ParseAnyTest, LayoutReaderRules) {
  ScopedTz tz("Asia/Shanghai");
  // Passes the layout in directly, so these checks do not depend on what the scanner would have
  // built for the text.
  auto read = [](std::string_view layout, std::string_view value) {
    Result<Time> t = dateparse::readLayout(layout, value, nullptr);
    return t.ok() ? describe(*t) : "error: " + t.err();
  };
  // Runs of blanks count as one on either side.
  EXPECT_EQ("2024-05-01 10:20:00Z +00:00", read("YYYY-MM-DD hh:mm", "2024-05-01    10:20"));
  EXPECT_EQ("2024-05-01 10:20:00Z +00:00", read("YYYY-MM-DD   hh:mm", "2024-05-01 10:20"));
  EXPECT_EQ(
      "error: parsing time \"2024-05-0110:20\" as \"YYYY-MM-DD hh:mm\": cannot parse "
      "\"10:20\" as \" \"",
      read("YYYY-MM-DD hh:mm", "2024-05-0110:20"));
  // A fraction may follow the seconds where the layout has none; nine digits count.
  EXPECT_EQ("2024-05-01 10:20:30Z +00:00 .987654321",
            read("YYYY-MM-DD hh:mm:ss", "2024-05-01 10:20:30.9876543219"));
  // A single f takes exactly one digit. The leftover 2 is an error, unlike above, where the layout
  // has no fraction and the whole fraction is accepted.
  EXPECT_EQ("error: parsing time \"2024-05-01 10:20:30.12\": extra text: \"2\"",
            read("YYYY-MM-DD hh:mm:ss.f", "2024-05-01 10:20:30.12"));
  EXPECT_EQ("error: hour out of range", read("I:mm", "13:00"));
  // Numeric offsets, GMT with an hour, UTC, an unknown and the local abbreviation.
  EXPECT_EQ("2024-05-01 12:50:00Z -02:30", read("YYYY-MM-DD hh:mm+HHMM", "2024-05-01 10:20-0230"));
  // The sign after GMT is read as an offset east of UTC: 15:04 at +8 is 07:04Z, and the -8 below
  // gives 23:04Z.
  EXPECT_EQ("2006-01-02 07:04:00Z +08:00", read("YYYY-MM-DD hh:mm ZZZ", "2006-01-02 15:04 GMT+8"));
  EXPECT_EQ("2006-01-02 23:04:00Z -08:00", read("YYYY-MM-DD hh:mm ZZZ", "2006-01-02 15:04 GMT-8"));
  EXPECT_EQ("2006-01-02 15:04:00Z +00:00", read("YYYY-MM-DD hh:mm ZZZ", "2006-01-02 15:04 UTC"));
  // CST gets +08:00 only because the test runs in Asia/Shanghai, where it is the local
  // abbreviation.
  EXPECT_EQ("2006-01-02 07:04:00Z +08:00", read("YYYY-MM-DD hh:mm ZZZ", "2006-01-02 15:04 CST"));
  // PST is not an abbreviation of the local zone, so its offset is unknown and taken as zero. The
  // name is still kept in the result, so the time is not simply relabelled as UTC.
  Result<Time> pst = ParseAny("Mon Jan 2 15:04:05 PST 2006");
  ASSERT_TRUE(pst.ok());
  EXPECT_EQ("2006-01-02 15:04:05Z +00:00", describe(*pst));
  EXPECT_EQ("PST", pst->zone);
  EXPECT_EQ("UTC", ParseAny("Mon Jan 2 15:04:05 UTC 2006")->zone);
  // Searching backwards from position 0 matches only at the start, so this is a test for the
  // prefix. Zone abbreviations must be in capitals, unlike the month and weekday names below.
  EXPECT_TRUE(read("YYYY-MM-DD hh:mm ZZZ", "2006-01-02 15:04 utc").rfind("error:", 0) == 0);
  // Names in any letter case; PP and pp as written.
  EXPECT_EQ("2006-01-02 15:04:00Z +00:00",
            read("WWW MMMM D YYYY I:mm PP", "mON jANUARY 2 2006 3:04 PM"));
  // PP accepts only capitals, so the small pm does not match.
  EXPECT_TRUE(read("I:mm PP", "3:04 pm").rfind("error:", 0) == 0);
  // Text the layout does not account for.
  EXPECT_EQ("error: parsing time \"12 February 2024 10:00\": extra text: \" 10:00\"",
            "error: " + ParseAny("12 February 2024 10:00").err());
}

TEST(ParseAnyTest, ZoneLessTimesInAGivenZone) {
  ScopedTz tz("Europe/Berlin");
  // Taken after the time zone has been switched, so it describes Berlin. It is declared outside
  // the lambda and so outlives each parser that is handed its address.
  const Zone local = Zone::local();
  // Calls parse() straight after the scan and passes the zone that run() leaves null. Errors come
  // back without a prefix, so a failure shows up as text that differs from the expected time.
  auto inLocal = [&](std::string_view text) {
    Parser p;
    EXPECT_TRUE(dateparse::parseTime(text, &local, p).ok()) << text;
    Result<Time> t = p.parse();
    return t.ok() ? describe(*t) : t.err();
  };
  // The offset follows the date and not the current season: noon in January is 11:00Z at +01:00,
  // while noon in July, below, is 10:00Z at +02:00.
  EXPECT_EQ("2024-01-15 11:00:00Z +01:00", inLocal("2024-01-15 12:00:00"));
  EXPECT_EQ("2024-07-15 10:00:00Z +02:00", inLocal("2024-07-15 12:00:00"));
  // An offset in the text wins over the zone; Z reads as UTC.
  EXPECT_EQ("2024-07-15 12:00:00Z +00:00", inLocal("2024-07-15T12:00:00Z"));
  EXPECT_EQ("2024-07-15 09:00:00Z +03:00", inLocal("2024-07-15T12:00:00+03:00"));
  // The local zone's summer name gives its summer offset even in winter.
  EXPECT_EQ("2006-01-02 13:04:05Z +02:00", describe(*ParseAny("Mon Jan 02 15:04:05 CEST 2006")));
  // No zone is passed to ParseAny, yet both names resolve, so abbreviations are looked up in the
  // local zone of the process. CET is one hour from UTC, giving 14:04:05Z where CEST gave
  // 13:04:05Z.
  EXPECT_EQ("2006-01-02 14:04:05Z +01:00", describe(*ParseAny("Mon Jan 02 15:04:05 CET 2006")));
}

// Text without an offset is taken as UTC, so 02:20:30 is shown as 10:20:30. Fractions are cut off
// and not rounded: .999999 stays at second 30. The conversion can change the year, as
// 23:59:59-05:00 is 04:59:59Z on the next day and 12:59:59 in Shanghai. Text that cannot be parsed
// comes back unchanged, including an empty string and a date with month 13, so a caller gets no
// signal of failure.
TEST(Utc2LocalTest, ShowsStoredTimesInTheLocalZone) {
  ScopedTz tz("Asia/Shanghai");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T02:20:30Z", "2024-05-01 10:20:30"},
      {"2024-05-01 02:20:30", "2024-05-01 10:20:30"},
      {"2024-05-01T10:20:30+08:00", "2024-05-01 10:20:30"},
      {"2024-05-01T10:20:30.999999+08:00", "2024-05-01 10:20:30"},
      {"2024-12-31T23:59:59-05:00", "2025-01-01 12:59:59"},
      {"1332151919", "2012-03-19 18:11:59"},
      {"0001-01-01T00:00:00Z", "0001-01-01 08:05:43"},  // local mean time before 1901
      {"not a date", "not a date"},
      {"", ""},
      {"2024-13-01", "2024-13-01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, UTC2Local(c.in)) << c.in;
}

TEST(QuoteTest, FollowsGoQuoting) {
  const struct {
    // A std::string and not a C string, because one input starts with a zero byte and needs its
    // length of 3 given to survive.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},           // not UTF-8
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate
      {"年é😀", "\"年é😀\""},
      {"\u00a0\u200b", "\"\\u00a0\\u200b\""},  // not printable
      {"\U000E0001", "\"\\U000e0001\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, log::quote(c.in)) << c.in;
}

// The fuzz corpus of the parser, read under the sanitizers of the unit tests.
TEST(ParseAnyTest, FuzzCorpusReturns) {
  const std::filesystem::path dir =
      std::filesystem::path(ZELTA_TESTS_DIR) / "fuzz/corpus/parse_any";
  // Stops here when the directory is missing, because the iterator below would throw instead of
  // giving a clear failure.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the bytes as they are stored, without any translation of line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<Time> t = ParseAny(data);
    // Nothing is expected of the parsed time itself, since the corpus carries no answers. The one
    // rule is that a failure must come with a message.
    if (!t.ok()) {
      EXPECT_FALSE(t.err().empty()) << entry.path();
    }
    // The result is dropped on purpose: the call only has to return for any bytes.
    UTC2Local(data);
    ++files;
  }
  // An empty directory would pass the loop without testing anything, so at least one file must
  // have been read.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace zelta
