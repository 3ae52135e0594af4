/*
 * Checks how column values become SQL literals in a dump. classOf picks a ValueClass from what the
 * server says of a column, and appendValue turns a value of that class into text, with strings
 * escaped as sanitize does and date-times written by a TimeRenderer. completionTime is tested
 * apart, on fixed clock values. The tests compare exact output, byte for byte.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "vantor/mysqldump/render.h"

namespace zelta::vantor::mysqldump {
namespace {

using namespace std::string_literals;

TEST(MysqldumpSanitize, EscapesEachSpecialByteOnce) {
  struct Case {
    std::string in, out;
  };
  // The s suffix on the zero byte keeps it; without the suffix the std::string would be empty.
  const Case cases[] = {
      {"O'Brien\\", "O\\'Brien\\\\"},
      {"\0"s, "\\0"},
      {"a\"b", "a\\\"b"},
      {"\b\n\r\x1a", "\\b\\n\\r\\Z"},
      {"tab\tstays", "tab\tstays"},
      {"\\'", "\\\\\\'"},  // inserted backslashes are not escaped again
      {"中文\xff", "中文\xff"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

// Escapes found in blocks of bytes at a time must land exactly where a plain
// byte-by-byte pass puts them: every special byte at every offset of a block,
// runs longer than a block, and tails shorter than one.
TEST(MysqldumpSanitize, AgreesWithAByteByBytePassAtEveryOffset) {
  auto reference = [](const std::string& in) {
    std::string out;
    for (char c : in) {
      switch (c) {
        case '\0':
          out += "\\0";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\x1a':
          out += "\\Z";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  const std::string specials = "\0'\"\b\n\r\x1a\\"s;
  // Lengths at, just below and just above multiples of 16, so that a special byte meets block
  // edges and short tails alike.
  for (size_t len : {1u, 15u, 16u, 17u, 31u, 33u, 64u, 100u}) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (char sp : specials) {
        // Plain bytes around it, the near misses of each special included.
        std::string in(len, 'a');
        // The 14 filler bytes need no escape but sit close to ones that do: 0x07 and 0x09 around
        // backspace, & and ( around the single quote, 0x5b and 0x5d around the backslash. A
        // comparison that is off by one shows up here.
        for (size_t i = 0; i < len; ++i)
          in[i] = "\x01\x07\x09\x0b\x1b&(\x5b\x5d\x7f\x80\xffz9"[i % 14];
        in[pos] = sp;
        ASSERT_EQ(sanitize(in), reference(in)) << "length " << len << " offset " << pos;
      }
    }
  }
  // Every byte value, twice over, and a run of only specials.
  std::string all;
  // 512 bytes in all. Values from 128 up become negative where char is signed, and must still pass
  // through unchanged.
  for (int r = 0; r < 2; ++r)
    for (int b = 0; b < 256; ++b)
      all += static_cast<char>(b);
  EXPECT_EQ(sanitize(all), reference(all));
  EXPECT_EQ(sanitize(specials + specials + specials), reference(specials + specials + specials));
}

TEST(MysqldumpClass, ByWhatTheServerSaysOfTheColumn) {
  struct Case {
    const char* type;
    bool binary;
    ValueClass cls;
  };
  // DECIMAL and TIME carry the binary flag and still count as text, so the flag alone does not
  // make a column Bytes. TIME is not of class Time: it has no date, and a time of day alone is a
  // reading error for that class.
  const Case cases[] = {
      {"TINYINT", false, ValueClass::Integer}, {"UNSIGNED BIGINT", false, ValueClass::Integer},
      {"YEAR", false, ValueClass::Integer},    {"DOUBLE", false, ValueClass::Float},
      {"FLOAT", false, ValueClass::Float},     {"VARCHAR", false, ValueClass::Text},
      {"TEXT", false, ValueClass::Text},       {"CHAR", false, ValueClass::Text},
      {"DECIMAL", true, ValueClass::Text},     {"DATETIME", true, ValueClass::Time},
      {"TIMESTAMP", true, ValueClass::Time},   {"DATE", true, ValueClass::Time},
      {"BLOB", true, ValueClass::Bytes},       {"BINARY", true, ValueClass::Bytes},
      {"VARBINARY", true, ValueClass::Bytes},  {"BIT", true, ValueClass::Bytes},
      {"TIME", true, ValueClass::Text},        {"NULL", false, ValueClass::Raw},
  };
  for (const auto& c : cases) {
    db::Column col{"c", c.type, false, c.binary};
    EXPECT_EQ(classOf(col), c.cls) << c.type;
  }
}

TEST(MysqldumpValue, RendersEachClass) {
  struct Case {
    ValueClass cls;
    bool null;
    std::string text, out;
  };
  // A null gives NULL, which keeps it apart from the empty text. Floats are written with six
  // decimals, so -1e-7 rounds to zero but keeps its sign. A time loses its fraction, a bare date
  // gets midnight, and the zero date becomes the first day of year 1.
  const Case cases[] = {
      {ValueClass::Integer, false, "-42", "-42"},
      {ValueClass::Integer, true, "", "NULL"},
      {ValueClass::Float, false, "2", "2.000000"},
      {ValueClass::Float, false, "1.5", "1.500000"},
      {ValueClass::Float, false, "-1e-7", "-0.000000"},
      {ValueClass::Float, true, "", "NULL"},
      {ValueClass::Text, false, "O'Brien\\", "'O\\'Brien\\\\'"},
      {ValueClass::Text, false, "", "''"},
      {ValueClass::Text, true, "", "NULL"},
      {ValueClass::Bytes, false, "\0\x01'"s, "_binary '\\0\x01\\''"},
      {ValueClass::Bytes, false, "", "_binary ''"},
      {ValueClass::Bytes, true, "", "NULL"},
      // Date-times as their wall clock, with no offset for a server to apply.
      {ValueClass::Time, false, "2024-05-01 10:00:00", "'2024-05-01 10:00:00'"},
      {ValueClass::Time, false, "2024-05-01 10:00:00.250000", "'2024-05-01 10:00:00'"},
      {ValueClass::Time, false, "2024-05-01", "'2024-05-01 00:00:00'"},
      {ValueClass::Time, false, "0000-00-00 00:00:00", "'0001-01-01 00:00:00'"},
      {ValueClass::Raw, false, "a'b", "'a\\'b'"},
      {ValueClass::Raw, true, "", "NULL"},
  };
  for (const auto& c : cases) {
    const TimeRenderer wall(false);
    std::string out;
    ASSERT_TRUE(appendValue(out, c.cls, c.null, c.text, wall).ok()) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

TEST(MysqldumpValue, ReadingErrors) {
  // Only the returned status matters here, so the three calls can share one string.
  const TimeRenderer t(false);
  std::string out;
  // An unsigned value beyond the signed 64-bit range cannot be held.
  EXPECT_FALSE(appendValue(out, ValueClass::Integer, false, "18446744073709551615", t).ok());
  EXPECT_FALSE(appendValue(out, ValueClass::Float, false, "abc", t).ok());
  EXPECT_FALSE(appendValue(out, ValueClass::Time, false, "10:00:00", t).ok());
}

TEST(MysqldumpValue, TimestampsInUtcDateTimesWithoutOffset) {
  const TimeRenderer utc(true), wall(false);
  std::string out;
  ASSERT_TRUE(utc.append(out, "2024-05-01 02:00:00").ok());
  ASSERT_TRUE(utc.append(out, "0000-00-00 00:00:00").ok());
  // Both values stand in one string: append adds at the end and leaves any separator to its
  // caller.
  EXPECT_EQ(out, "'2024-05-01T02:00:00Z''0001-01-01T00:00:00Z'");
  // 1988 was a summer-time year in Shanghai: the wall clock is written as it
  // is, in and out of summer time.
  out.clear();
  ASSERT_TRUE(wall.append(out, "1988-07-01 12:00:00").ok());
  ASSERT_TRUE(wall.append(out, "1988-12-01 12:00:00").ok());
  EXPECT_EQ(out, "'1988-07-01 12:00:00''1988-12-01 12:00:00'");
}

TEST(MysqldumpCompletion, LocalTimeZoneAndMonotonicSeconds) {
  using namespace std::chrono;
  // 2024-05-01 10:00:00.5 in Asia/Shanghai.
  system_clock::time_point t{seconds(1714528800) + milliseconds(500)};
  // 1714528800 is 02:00 UTC, which is 10:00 at +0800; the test sets no zone of its own. The wall
  // clock's fraction drops its trailing zeros (.5), while m= keeps nine digits, so 1250 ms is
  // 1.250000000.
  EXPECT_EQ(completionTime(t, milliseconds(1250)),
            "2024-05-01 10:00:00.5 +0800 CST m=+1.250000000");
  // On a whole second the wall clock has no fraction and no point.
  EXPECT_EQ(completionTime(system_clock::time_point{seconds(1714528800)}, seconds(0)),
            "2024-05-01 10:00:00 +0800 CST m=+0.000000000");
}

}  // namespace
}  // namespace zelta::vantor::mysqldump
