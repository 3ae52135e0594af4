/*
 * Works out how a free-form date-time is written by turning a copy of the text into a layout, byte
 * for byte. parseTime resets the parser, runs scan, and repeats on a rewritten text while scan
 * asks for it; endOfDate then settles or refuses the final date state. scan walks the date and
 * then the time as two numbered state machines, noting where parts start and how long they are,
 * and writing tokens over those bytes while separators stay as they are. Parser::parse trims the
 * finished layout and passes it to readLayout, unless a bare count already gave the time.
 */
#include "core/time/parser.h"

#include <fmt/core.h>

#include <array>
#include <charconv>

#include "core/log.h"
#include "core/time/layout.h"
#include "core/unicode.h"

namespace zelta::dateparse {
namespace {

// Both name tables must stay in lower case, because nameAt lowers only the text. Their views point
// at literals, so a name kept in fullMonth stays valid when the text is replaced.
constexpr std::array<std::string_view, 14> kWeekdayNames = {
    "mon",    "tue",     "wed",       "thu",      "fri",    "sat",      "sun",
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// The parser's loc is only a pointer, so the zone behind it must outlive the scan. A
// function-local static is built on first use and lasts as long as the program.
const Zone& utcZone() {
  static const Zone utc = Zone::utc();
  return utc;
}

Error notFound(std::string_view text) {
  return fail(fmt::format("Could not find format for {}", log::quote(text)));
}

bool isAsciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// The time walk goes byte by byte and classes each byte as a Latin-1 character.
bool isByteLetter(unsigned char c) {
  // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test serves both. A
  // byte from 0x80 up is judged alone: 0xC3, the first byte of a UTF-8 é, counts as the letter Ã.
  return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : unicode::isLetter(c);
}

// The name from `names` that the first `len` bytes of `s` spell in any letter
// case; empty when none does.
template <size_t N>
std::string_view nameAt(std::string_view s, long len,
                        const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    // Lengths must agree before letters are compared, so a prefix is no match: "sept" finds
    // neither a short form nor "september".
    if (static_cast<long>(name.size()) != len) continue;
    bool same = true;
    for (long k = 0; k < len && same; ++k) {
      char c = s[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == name[k];
    }
    if (same) return name;
  }
  return {};
}

// Token writers: each overwrites the layout from byte `i` and writes nothing
// when the token would not fit.
void set(Parser& p, long i, std::string_view token) {
  // This bound matters after a cut: the time walk goes on over the old length, so a later token
  // may start past the shortened layout and has to be dropped.
  if (i < 0 || i + static_cast<long>(token.size()) > static_cast<long>(p.format.size())) return;
  std::memcpy(p.format.data() + i, token.data(), token.size());
}
// A length other than 2 or 4 writes no token, and the digits then stay in the layout as they
// stand.
void setYear(Parser& p) {
  if (p.yearlen == 4) set(p, p.yeari, "YYYY");
  if (p.yearlen == 2) set(p, p.yeari, "YY");
}
// Handles months written as digits. Three-letter names get MMM from the walk itself, so a molen of
// 3 changes nothing here.
void setMonth(Parser& p) {
  if (p.molen == 2) set(p, p.moi, "MM");
  if (p.molen == 1) set(p, p.moi, "M");
}
void setDay(Parser& p) {
  if (p.daylen == 2) set(p, p.dayi, "DD");
  if (p.daylen == 1) set(p, p.dayi, "D");
}
// Cuts layout and text to `x` bytes.
void cut(Parser& p, long x) {
  // A cut can only shorten. A position at or past the present end does nothing, so a later cut
  // cannot bring back what an earlier one removed. Layout and text are cut together to keep their
  // bytes aligned.
  if (x > 0 && x < static_cast<long>(p.format.size())) {
    p.format.truncate(x);
    p.datestr.truncate(x);
  }
}

// Closes the date parts that no separator has closed, with `end` as the byte after them. In
// 03/31/2005 the year starts at 6 and the text ends at 10, which gives length 4 and YYYY. Parts at
// index 0 are passed over, since 0 also stands for "not found"; the walk writes those itself.
void coalesceDate(Parser& p, long end) {
  if (p.yeari > 0) {
    if (p.yearlen == 0) p.yearlen = end - p.yeari;
    setYear(p);
  }
  if (p.moi > 0 && p.molen == 0) {
    p.molen = end - p.moi;
    setMonth(p);
  }
  if (p.dayi > 0 && p.daylen == 0) {
    p.daylen = end - p.dayi;
    setDay(p);
  }
}

// Writes the clock tokens, measuring minutes and seconds up to `end` if nothing closed them. In
// 2014-03-31 08:20 the minutes start at 14 and `end` is 16, so they become mm. A length already
// measured is kept, which lets the walk call this at a blank and again at its end. The hour is
// different: its length comes from the first colon, so an hour without one gets no token.
void coalesceTime(Parser& p, long end) {
  if (p.houri > 0) {
    if (p.hourlen == 2) set(p, p.houri, "hh");
    if (p.hourlen == 1) set(p, p.houri, "I");
  }
  if (p.mini > 0) {
    if (p.minlen == 0) p.minlen = end - p.mini;
    set(p, p.mini, p.minlen == 2 ? "mm" : "m");
  }
  if (p.seci > 0) {
    if (p.seclen == 0) p.seclen = end - p.seci;
    set(p, p.seci, p.seclen == 2 ? "ss" : "s");
  }
  // One f is written per digit, so 13.787 becomes ss.fff. The length test is needed here because
  // memset does not go through the bound check in set.
  if (p.msi > 0 && p.mslen > 0 && p.msi + p.mslen <= static_cast<long>(p.format.size())) {
    std::memset(p.format.data() + p.msi, 'f', p.mslen);
  }
}

// After kAgain the parser is only half filled and must not be read; the caller has to start over
// on the changed text.
enum class Scan { kDone, kAgain };

// Builds the changed text of a parse-again row from its pieces.
void again(Bytes& out, std::string_view a, std::string_view b, std::string_view c = {}) {
  // The pieces are joined in a scratch buffer, on the stack up to 128 bytes and on the heap beyond
  // that, so `out` is assigned once from the complete text.
  char small[128];
  std::unique_ptr<char[]> big;
  char* buf = small;
  const size_t len = a.size() + b.size() + c.size();
  if (len > sizeof small) {
    big.reset(new char[len]);
    buf = big.get();
  }
  // An empty view may hold a null pointer, as the default third piece does, and memcpy must not be
  // given one even for zero bytes.
  if (!a.empty()) std::memcpy(buf, a.data(), a.size());
  if (!b.empty()) std::memcpy(buf + a.size(), b.data(), b.size());
  if (!c.empty()) std::memcpy(buf + a.size() + b.size(), c.data(), c.size());
  out.assign({buf, len});
}

// Walks the date, then the time, of the text in `p`. A parse-again row puts
// the changed text into `next` and answers kAgain.
Result<Scan> scan(Parser& p, Bytes& next) {
  // Layout and text have the same length throughout the scan, so one byte position serves both.
  const std::string_view s = p.datestr.view();
  const long n = static_cast<long>(s.size());
  // Answers 0 outside the text, so a look ahead at the end simply fails its comparison instead of
  // reading past it.
  auto byteAt = [&](long k) { return k >= 0 && k < n ? static_cast<unsigned char>(s[k]) : 0; };

  // The date walk, character by character.
  long i = 0;
  bool startTime = false;
  long startPos = 0;
  while (i < n && !startTime) {
    // Positions are byte offsets, so the walk has to move by the width of the decoded character; 年
    // takes three bytes in UTF-8.
    int width = 1;
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    const char32_t r = b0 < 0x80 ? b0 : unicode::decode(s, static_cast<size_t>(i), &width);
    const long pos = i;
    long step = pos + width;  // where the walk goes on
    // Ends the date walk; the time walk starts after the character at `at`.
    auto startAt = [&](long at) {
      startTime = true;
      startPos = at;
    };
    const bool blank = r == ' ';
    // Stored times are ASCII: keep the table look-ups for the rest.
    const bool digit = r < 0x80 ? r >= '0' && r <= '9' : unicode::isDigit(r);
    const bool letter = r < 0x80 ? ((r | 0x20) >= 'a' && (r | 0x20) <= 'z') : unicode::isLetter(r);
    // Sets one bit per state visited. A 64-bit mask has room because state numbers stay below 64,
    // a limit to keep when adding states.
    p.seenDate |= uint64_t{1} << p.stateDate;
    // 2014-03-31 08:20:13 goes through states 0, 1, 3 and 5 and ends in 6, with YYYY-MM-DD written
    // and the time due after byte 10. A state set together with startAt is not walked again; it
    // only tells endOfDate how the date ended. An index of 0 may mean "not found" or "first byte",
    // so rows whose first part is the year, month or day write that token explicitly.
    switch (p.stateDate) {
      case 0:  // nothing yet
        if (digit) {
          p.stateDate = 1;
        } else if (letter) {
          p.stateDate = 23;
        } else {
          return notFound(s);
        }
        break;
      case 1:  // digits: 2014
        if (blank) {
          // Six digits before a blank are read as YYMMDD. With another count they are the day, as
          // in 12 Feb 2006, and part1Len keeps its length until the month's end is found in state
          // 20.
          if (pos == 6) {
            p.part1Len = pos;
            p.stateDate = 2;
          } else {
            p.dayi = 0;
            p.daylen = pos;
            p.part1Len = pos;
            p.stateDate = 20;
          }
        } else if (r == ',') {
          return notFound(s);
        } else if (r == '-' || r == U'\u2212') {
          // Four digits before the separator are a year. Otherwise this is the 29-Jun-2016 form,
          // and part1Len holds the day's length until state 11 or endOfDate can write it.
          if (pos == 4) {
            p.yeari = 0;
            p.yearlen = 4;
            p.moi = 5;
            set(p, 0, "YYYY");
            p.part1Len = 4;
            p.stateDate = 3;
          } else {
            p.part1Len = pos;
            p.stateDate = 9;
          }
        } else if (r == '.') {
          if (pos == 4) {
            p.yearlen = 4;
            p.moi = 5;
            setYear(p);
            p.part1Len = 4;
          } else {
            // Without a leading year, dotted dates are read month first: 3.31.2014 gives M at 0
            // and a day that starts at 2.
            p.moi = 0;
            p.molen = pos;
            setMonth(p);
            p.dayi = pos + 1;
            p.part1Len = pos;
          }
          p.stateDate = 12;
        } else if (r == '/') {
          if (pos == 4) {
            p.yearlen = 4;
            p.moi = 5;
            setYear(p);
            p.part1Len = 4;
            p.stateDate = 15;
          } else if (n > pos + 2 && isByteLetter(byteAt(pos + 1))) {
            // 08/May/2005
            p.moi = pos + 1;
            p.dayi = 0;
            p.daylen = 2;
            setDay(p);
            p.stateDate = 16;
          } else {
            // Month first: 03/31/2005
            if (p.molen == 0) {
              p.molen = pos;
              setMonth(p);
              p.dayi = pos + 1;
            }
            p.part1Len = pos;
            p.stateDate = 14;
          }
        } else if (r == ':') {
          if (pos == 4) {
            p.yearlen = 4;
            p.moi = 5;
            setYear(p);
            p.part1Len = 4;
          } else {
            if (p.molen == 0) {
              p.molen = pos;
              setMonth(p);
              p.dayi = pos + 1;
            }
            p.part1Len = pos;
          }
          p.stateDate = 17;
        } else if (r == U'年') {
          // stateTime stays 0 on this path, so the time walk is skipped even when a clock follows.
          // endOfDate replaces the whole layout with a fixed one.
          p.part1Len = pos;
          p.stateDate = 18;
        }
        break;
      case 2:  // 171113 followed by a blank
        if (p.format.size() > 5) set(p, 0, "YYMMDD");
        p.stateTime = 1;
        // This state runs on the byte after the blank, so the start is set back to the blank. In
        // 171113 14:14:20 that is byte 6, and the clock begins at 7.
        startAt(pos - 1);
        break;
      case 3:  // 2014-
        if (r == '-') {
          p.molen = pos - p.moi;
          p.dayi = pos + 1;
          setMonth(p);
          p.stateDate = 5;
        } else if (letter) {
          p.stateDate = 4;
        }
        break;
      case 4:  // 2013-Feb
        if (r == '-') {
          p.molen = pos - p.moi;
          set(p, p.moi, "MMM");
          p.dayi = pos + 1;
        }
        break;
      case 5:  // 2014-03-
        if (blank) {
          p.daylen = pos - p.dayi;
          setDay(p);
          p.stateTime = 1;
          startAt(pos);
          p.stateDate = 6;
        } else if (r == '+' || r == '-') {
          // An offset may follow the date with no clock, as in 2020-07-20+08:00. stateTime then
          // stays 0, and endOfDate picks the token by the offset's length.
          p.offseti = pos;
          p.daylen = pos - p.dayi;
          setDay(p);
          p.stateDate = 8;
        } else if (r == 'T') {
          p.daylen = pos - p.dayi;
          setDay(p);
          p.stateTime = 1;
          startAt(pos);
          p.stateDate = 7;
        }
        break;
      case 8:  // 2020-07-20+
        if (r == ':') set(p, p.offseti, "+HH:MM");
        break;
      case 9:  // 29-
        if (letter) {
          p.moi = pos;
          p.stateDate = 10;
        } else {
          return notFound(s);
        }
        break;
      case 10:  // 29-Jun
        if (r == '-') {
          p.molen = pos - p.moi;
          set(p, p.moi, "MMM");
          p.yeari = pos + 1;
          p.stateDate = 11;
        }
        break;
      case 11:  // 29-Jun-
        if (blank) {
          // Counts the year and the dash before it. For 29-Jun-2016 followed by a blank this is 11
          // - 3 - 3 = 5, hence four digits; 3 means two digits. The day at the front is written
          // only now, from part1Len.
          const long len = pos - p.moi - p.molen;
          if (len == 5 || len == 3) {
            p.yearlen = len == 5 ? 4 : 2;
            set(p, p.yeari, len == 5 ? "YYYY" : "YY");
            p.dayi = 0;
            p.daylen = p.part1Len;
            setDay(p);
          }
          p.stateTime = 1;
          startAt(pos);
        }
        break;
      case 12:  // 3. or 2014.
        if (r == '.') {
          // moi tells the two orders apart: it is 5 after a leading year, so the second part is
          // the month, and 0 after a leading month, so the second part is the day.
          if (p.moi != 0) {
            p.molen = pos - p.moi;
            p.dayi = pos + 1;
            setMonth(p);
          } else {
            p.daylen = pos - p.dayi;
            p.yeari = pos + 1;
            setDay(p);
          }
          p.stateDate = 13;
        }
        break;
      case 14:  // 03/
        if (r == '/') {
          if (p.daylen == 0) {
            p.daylen = pos - p.dayi;
            setDay(p);
            p.yeari = pos + 1;
          }
        } else if (blank) {
          p.stateTime = 1;
          if (p.yearlen == 0) {
            p.yearlen = pos - p.yeari;
            setYear(p);
          }
          startAt(pos);
        }
        break;
      case 15:  // 2014/
        if (blank || r == ':') {
          p.stateTime = 1;
          if (p.daylen == 0) {
            p.daylen = pos - p.dayi;
            setDay(p);
          }
          startAt(pos);
        } else if (r == '/') {
          if (p.molen == 0) {
            p.molen = pos - p.moi;
            setMonth(p);
            p.dayi = pos + 1;
          }
        }
        break;
      case 16:  // 08/May
        // A colon can also separate date and clock here. In 08/May/2005:17:02:00 the time walk
        // starts after the colon at byte 11.
        if (blank || r == ':') {
          p.stateTime = 1;
          if (p.yearlen == 0) {
            p.yearlen = pos - p.yeari;
            setYear(p);
          }
          startAt(pos);
        } else if (r == '/') {
          if (p.molen == 0) {
            set(p, p.moi, "MMM");
            p.yeari = pos + 1;
          }
        }
        break;
      case 17:  // 03: or 2014:
        if (r == ':') {
          // yearlen shows which end the year is on. It is 4 already for 2014:03:31 and still 0 for
          // 03:31:2014, where the second colon closes the day and opens the year.
          if (p.yearlen < 1) {
            if (p.daylen == 0) {
              p.daylen = pos - p.dayi;
              setDay(p);
              p.yeari = pos + 1;
            }
          } else if (p.molen == 0) {
            p.molen = pos - p.moi;
            setMonth(p);
            p.dayi = pos + 1;
          }
        } else if (blank) {
          p.stateTime = 1;
          if (p.yearlen == 0) {
            p.yearlen = pos - p.yeari;
            setYear(p);
          } else if (p.daylen == 0) {
            p.daylen = pos - p.dayi;
            setDay(p);
          }
          startAt(pos);
        }
        break;
      case 18:  // 2014年...
        if (blank) p.stateDate = 19;
        break;
      case 19:  // 2014年04月08日 followed by a blank
      case 28:
      case 35:
        startAt(pos);
        break;
      case 20:  // 12 followed by a blank
        if (blank) {
          p.yeari = pos + 1;
          p.dayi = 0;
          p.daylen = p.part1Len;
          setDay(p);
          p.stateTime = 1;
          // Measures the month by where its blank falls. 12 Feb 2006 has it at 6, and 2 + 4 is not
          // below 6, so the month is three letters from byte 3. 12 February 2006 has it at 11 and
          // goes to state 22, for which endOfDate supplies a fixed layout.
          if (p.daylen + 4 < pos) {
            p.stateDate = 22;
          } else {
            p.moi = p.daylen + 1;
            p.molen = pos - p.moi;
            set(p, p.moi, "MMM");
            p.stateDate = 21;
          }
        }
        break;
      case 21:  // 12 Feb followed by a blank
        if (blank || r == ',') {
          p.yearlen = pos - p.yeari;
          setYear(p);
          startAt(r == ',' ? pos + 1 : pos);
        }
        break;
      case 23:  // letters
        // A word of up to three letters is either a weekday, which is dropped, or taken as a short
        // month. May therefore passes through state 24 and becomes MMM, not through the full-name
        // table.
        if (blank && pos < 4) {
          if (!nameAt(s, pos, kWeekdayNames).empty()) {
            // A leading weekday says nothing the date does not: read the rest.
            next.assign(s.substr(pos + 1));
            return Scan::kAgain;
          }
          p.stateDate = 24;
        } else if (blank) {
          std::string_view month = nameAt(s, pos, kMonthNames);
          if (!month.empty()) {
            // moi stays 0 for a full name; finishLayout relies on that to tell that the month
            // still has to be replaced.
            p.fullMonth = month;
            p.dayi = pos + 1;
            // Up to nine bytes from the blank leave room for little more than day and year.
            // September 17, 2012 has its blank at 9 and 18 bytes in all, so it goes to state 29;
            // with a clock behind it, it goes to 33 and on to 31, which can start the time walk.
            p.stateDate = n - pos > 9 ? 33 : 29;
          }
        } else if (r == ',') {
          if (pos == 3) {
            set(p, 0, "WWW");
            p.stateDate = 39;
          } else {
            p.skip = pos + 2;
            step = pos + 2;
            p.stateDate = 38;
          }
        } else if (r == '.') {
          if (pos == 3) {
            p.molen = 3;
            set(p, 0, "MMM");
            p.stateDate = 37;
          } else if (pos == 4) {
            // Sept. is read as Sep.
            again(next, s.substr(0, 3), s.substr(4));
            return Scan::kAgain;
          } else {
            return notFound(s);
          }
        }
        break;
      case 24:  // Jan followed by a blank
        if (letter) {
          set(p, 0, "WWW");
          set(p, pos, "MMM");
          p.stateDate = 35;
        } else if (digit) {
          set(p, 0, "MMM");
          p.dayi = pos;
          p.stateDate = 25;
        }
        break;
      case 25:  // Jan 2
        if (r == ',') {
          p.daylen = pos - p.dayi;
          setDay(p);
          p.stateDate = 26;
        } else if (blank) {
          p.daylen = pos - p.dayi;
          setDay(p);
          // The next number is taken as the year for now; state 30 withdraws that if a colon
          // follows it.
          p.yeari = pos + 1;
          p.stateTime = 1;
          p.stateDate = 30;
        } else if (letter) {
          p.stateDate = 32;
          continue;  // read this character again as a possible ordinal suffix
        }
        break;
      case 26:  // Jan 2,
        if (blank) {
          p.yeari = pos + 1;
          p.stateDate = 27;
        }
        break;
      case 27:  // Jan 2, followed by a blank
        if (blank || r == ',') {
          p.yearlen = pos - p.yeari;
          setYear(p);
          p.stateTime = 1;
          startAt(pos);
          p.stateDate = 28;
        } else if (r == '\'') {
          // The year in Jan 2, '06 starts after the apostrophe, which stays in the layout as it
          // is.
          p.yeari = pos + 1;
        }
        break;
      case 29:  // April followed by a blank, little left
        if (blank || r == ',') {
          if (p.daylen == 0) {
            p.daylen = pos - p.dayi;
            setDay(p);
          }
        } else if (r == 'N' || r == 'n' || r == 'R' || r == 'r' || r == 'S' || r == 's' ||
                   r == 'T' || r == 't') {
          p.stateDate = 32;
          continue;
        } else if (p.daylen >= 1 && p.yeari == 0) {
          // The day must be closed first, so the first byte after the separators opens the year.
          // In April 8, 2009 the comma closes the day at 7 and the year starts at 9.
          p.yeari = pos;
        }
        break;
      case 30:  // Jan 2 followed by a blank
        if (r == ':') {
          // That was the hour, not the year: the time starts before it.
          p.yeari = 0;
          // In Jan 2 15:04:05 2006 the colon is at 8, so this gives 5, the blank before the hour.
          // With a one-digit hour it lands one byte earlier, and the time walk's blank skipping
          // makes up for it.
          startAt(pos - 3);
          p.stateDate = 25;
        } else if (blank) {
          p.yearlen = pos - p.yeari;
          setYear(p);
          startAt(pos);
        }
        break;
      case 31:  // September 17, followed by a blank
        if (blank || r == ',') {
          p.yearlen = pos - p.yeari;
          setYear(p);
          p.stateTime = 1;
          startAt(r == ',' ? pos + 1 : pos);
        }
        break;
      case 32: {  // an ordinal suffix may start here
        const unsigned char b = byteAt(pos + 1);
        const bool suffix =
            ((r == 'N' || r == 'n' || r == 'R' || r == 'r') && (b == 'd' || b == 'D')) ||
            ((r == 'S' || r == 's') && (b == 't' || b == 'T')) ||
            ((r == 'T' || r == 't') && (b == 'h' || b == 'H'));
        // Something must follow the suffix. If not, or if the letters are no suffix, the walk
        // stays in state 32, which endOfDate refuses.
        if (suffix && n > pos + 2) {
          // October 7th, 1970 is read as October 7, 1970.
          again(next, s.substr(0, pos), s.substr(pos + 2));
          return Scan::kAgain;
        }
        break;
      }
      case 33:  // September followed by a blank, more left
        if (r == ',' && byteAt(pos + 1) == ' ') {
          p.daylen = pos - p.dayi;
          setDay(p);
          p.yeari = pos + 2;
          // The blank after the comma has to be jumped over, or state 31 would take it as the end
          // of an empty year.
          step = pos + 2;
          p.stateDate = 31;
        } else if (blank) {
          p.daylen = pos - p.dayi;
          setDay(p);
          p.yeari = pos + 1;
          p.stateDate = 31;
        } else if (letter) {
          p.daylen = pos - p.dayi;
          setDay(p);
          p.stateDate = 32;
          continue;
        }
        break;
      case 37:  // Jan.
        if (blank) {
        } else if (digit) {
          p.dayi = pos;
          p.stateDate = 25;
        } else {
          return notFound(s);
        }
        break;
      case 38:  // Monday,
        // In Monday, 02-Jan-06 15:04:05 the day starts at 8, the dash at 10 opens the month, the
        // dash at 14 the year, and the blank at 17 starts the time. The year's length is left to
        // coalesceDate: 17 - 15 = 2, so YY.
        if (p.dayi == 0) p.dayi = pos;
        if (blank || r == '-') {
          if (p.moi != 0 && p.yeari != 0) {
            p.stateTime = 1;
            startAt(pos);
          } else if (p.moi != 0) {
            p.yeari = pos + 1;
            p.molen = pos - p.moi;
            set(p, p.moi, "MMM");
          } else {
            p.moi = pos + 1;
            p.daylen = pos - p.dayi;
            setDay(p);
          }
        }
        break;
      case 39:  // Mon,
        if (blank || r == '-') {
          // Each separator closes one part and opens the next, in the order day, month, year. In
          // Mon, 02 Jan 2006 15:04:05 the blanks at 4, 7, 11 and 16 do this, and the last one
          // starts the time.
          if (p.dayi == 0) {
            p.dayi = pos + 1;
          } else if (p.moi == 0) {
            p.daylen = pos - p.dayi;
            setDay(p);
            p.moi = pos + 1;
          } else if (p.yeari == 0) {
            p.molen = pos - p.moi;
            set(p, p.moi, "MMM");
            p.yeari = pos + 1;
          } else {
            p.yearlen = pos - p.yeari;
            setYear(p);
            p.stateTime = 1;
            startAt(pos);
          }
        }
        break;
      default:  // 6, 7, 13, 22: nothing more to learn from the date
        break;
    }
    // The start of the time may lie before the current character, so it must win over the normal
    // step.
    i = startTime ? startPos : step;
  }
  p.seenDate |= uint64_t{1} << p.stateDate;
  if (p.stateTime == 0) p.seenTime |= 1;
  // `i` is now the separator before the clock, or the end of the text, and so closes a date part
  // that is still open.
  coalesceDate(p, i);

  if (p.stateTime == 1) {
    // stateTime can be 1 with nothing left to read: 12 February 2006 sets it at its second blank
    // and then runs to the end of the text.
    if (i < n) {
      int width = 1;
      unicode::decode(s, static_cast<size_t>(i), &width);
      i += width;
    }
    while (i < n && s[i] == ' ')
      ++i;
    // The time walk reads the text as it was: a cut below shortens only what
    // the final step reads.
    char* text = p.datestr.data();
    const long len = n;
    auto next1 = [&](long k) { return k + 1 < len ? text[k + 1] : '\0'; };
    bool leave = false;
    for (; i < len && !leave; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const long pos = i;
      const bool blank = c == ' ';
      const bool sign = c == '+' || c == '-';
      const bool digit = isAsciiDigit(c);
      const bool letter = isByteLetter(c);
      p.seenTime |= uint64_t{1} << p.stateTime;
      switch (p.stateTime) {
        case 1:  // clock digits
          // A clock follows a date or separator, so it cannot start at byte 0, and 0 can stand for
          // "not found yet".
          if (p.houri == 0) p.houri = pos;
          if (blank) {
            coalesceTime(p, pos);
            p.stateTime = 2;
          } else if (sign) {
            // The sign also ends the part before it: the seconds if there are any, otherwise the
            // minutes, as in 15:04+0100.
            if (p.seci != 0) {
              if (p.seclen == 0) p.seclen = pos - p.seci;
              if (p.msi > 0 && p.mslen == 0) p.mslen = pos - p.msi;
            } else {
              p.minlen = pos - p.mini;
            }
            p.offseti = pos;
            p.stateTime = 16;
          } else if (c == ',') {
            // 08:20:13,787 is read as 08:20:13.787
            again(next, std::string_view(text, pos), ".",
                  std::string_view(text + pos + 1, len - pos - 1));
            return Scan::kAgain;
          } else if (c == '.') {
            p.seclen = pos - p.seci;
            p.msi = pos + 1;
            p.stateTime = 19;
          } else if (c == ':') {
            if (p.mini == 0) {
              p.mini = pos + 1;
              p.hourlen = pos - p.houri;
            } else if (p.seci == 0) {
              p.seci = pos + 1;
              p.minlen = pos - p.mini;
            } else if (p.msi == 0) {
              // Milliseconds after a colon: 15:04:05:000
              p.seclen = pos - p.seci;
              set(p, p.seci, "ss");
              p.msi = pos + 1;
              set(p, pos, ".");
              text[pos] = '.';
            }
          } else if ((c == 'a' || c == 'A') && (next1(pos) == 't' || next1(pos) == 'T')) {
            // "at" between date and time
            if (pos + 2 < len && text[pos + 2] == ' ') {
              // houri was just set to the a of "at". Clearing it lets the first digit of the hour
              // claim it, and the loop's own increment steps over the blank.
              p.houri = 0;
              i = pos + 2;
            } else {
              i = pos + 1;
            }
          } else if (c == 'a' && next1(pos) == 'm') {
            // The minutes or seconds must be measured before the marker's letters, or the final
            // coalesceTime would count those letters in.
            coalesceTime(p, pos);
            set(p, pos, "am");
          } else if ((c == 'A' || c == 'P') && next1(pos) == 'M') {
            coalesceTime(p, pos);
            set(p, pos, "PP");
          } else if (c == 'p' && next1(pos) == 'm') {
            coalesceTime(p, pos);
            set(p, pos, "pp");
          } else if (c == 'Z') {
            if (p.seci != 0) {
              p.seclen = pos - p.seci;
            } else {
              p.minlen = pos - p.mini;
            }
            // Replaces the caller's zone, since the text itself names UTC here.
            p.loc = &utcZone();
            p.stateTime = 30;
          }
          break;
        case 2:  // time, blank
          if (sign) {
            p.offseti = pos;
            p.stateTime = 11;
          } else if (c == 'A' || c == 'P') {
            // AM, PM and zone names such as PST begin alike. The position is kept as a possible
            // zone start, and the next byte decides in state 9.
            p.tzi = pos;
            p.stateTime = 9;
          } else if (letter) {
            p.tzi = pos;
            p.stateTime = 3;
          } else if (digit) {
            // The year may come last, as in Jan 2 15:04:05 2006; it is measured when the walk
            // ends.
            p.yeari = pos;
            p.stateTime = 15;
          }
          break;
        case 3:  // zone name
          if (blank || sign) {
            p.tzlen = pos - p.tzi;
            if (p.tzlen == 4) set(p, p.tzi, " ZZZ");
            if (p.tzlen == 3) set(p, p.tzi, "ZZZ");
            if (blank) {
              p.yeari = pos + 1;
              p.stateTime = 4;
            } else {
              p.offseti = pos;
              p.stateTime = 5;
            }
          }
          break;
        case 5:  // zone name, sign
          if (blank) {
            set(p, p.offseti, "+HHMM");
            // A year already found in the date is kept, as in Jan 02 2006 15:04:05 GMT+0100, where
            // no year follows the offset.
            if (p.yeari == 0) p.yeari = pos + 1;
            p.stateTime = 6;
          }
          break;
        case 6:  // zone, offset, blank
          if (digit) {
            p.stateTime = 7;
          } else {
            // Marks the blank before a note such as the bracketed zone name after GMT+0100. The
            // cut itself waits for the end rules.
            p.extra = pos - 1;
            p.stateTime = 8;
          }
          break;
        case 7:  // ... year
          if (digit) {
            // Counts the current digit too, so with the year starting at 26 the length reaches 4
            // at byte 29, and the token is written there.
            p.yearlen = pos - p.yeari + 1;
            if (p.yearlen == 4) setYear(p);
          }
          break;
        case 9:  // blank, A or P
          if (c == 'M') {
            set(p, pos - 1, "PP");
            if (p.hourlen == 2) set(p, p.houri, "II");
            if (p.hourlen == 1) set(p, p.houri, "I");
            p.stateTime = 10;
          } else {
            p.stateTime = 3;
          }
          break;
        case 11:  // blank, sign
          if (blank) {
            set(p, p.offseti, "+HHMM");
            // A year may follow the offset, as in 15:04:05 -0700 2006; state 12 checks whether
            // digits really come.
            p.yeari = pos + 1;
            p.stateTime = 12;
          } else if (c == ':') {
            p.stateTime = 14;
          }
          break;
        case 12:  // offset, blank
          if (c == '(' || sign) {
            // A bracket or a second offset is dropped with the blank before it, so 15:04:05 +0300
            // +03 keeps only the first offset.
            p.extra = pos - 1;
            cut(p, p.extra);
            p.stateTime = 11;
          } else if (c == '=' && pos > 0 && text[pos - 1] == 'm') {
            // A monotonic clock note (m=+1.234) printed after the time.
            p.extra = pos - 2;
            cut(p, p.extra);
          } else if (digit) {
            p.yearlen = pos - p.yeari + 1;
            if (p.yearlen == 4) setYear(p);
          } else if (letter) {
            // Only the first letter sets the start; the end rule measures the name from there.
            if (p.tzi == 0) p.tzi = pos;
          }
          break;
        case 14:  // blank, offset with colon
          if (letter) {
            leave = true;
            p.stateTime = 13;
          }
          break;
        case 16:  // clock, sign
          if (c == ':') p.stateTime = 17;
          break;
        case 19:  // fraction
          if (blank) {
            p.mslen = pos - p.msi;
            p.stateTime = 23;
          } else if (sign) {
            p.mslen = pos - p.msi;
            p.offseti = pos;
            p.stateTime = 20;
          } else if (letter) {
            p.mslen = pos - p.msi;
            p.stateTime = 24;
          }
          break;
        case 20:  // fraction, sign
          if (c == ':') p.stateTime = 21;
          break;
        case 21:  // fraction, offset with colon
          if (blank) {
            set(p, p.offseti, "+HH:MM");
            p.tzi = pos + 1;
            p.stateTime = 22;
          }
          break;
        case 23:  // fraction, blank
          if (p.offseti == 0) p.offseti = pos;
          // Needs exactly this state between fraction and offset: offseti was set on the first
          // byte after the blank, which here is the sign itself when a single blank separates
          // them.
          if (sign) {
            p.mslen = pos - p.msi - 1;
            p.stateTime = 25;
          } else if (letter) {
            leave = true;
            p.stateTime = 27;
          }
          break;
        case 25:  // fraction, blank, sign
          if (blank) {
            set(p, p.offseti, "+HHMM");
          } else if (sign) {
            p.extra = pos - 1;
            cut(p, p.extra);
          } else if (c == ':') {
            p.stateTime = 28;
          } else if (letter) {
            p.stateTime = 27;
          }
          break;
        case 27:  // ... zone name
          if (c == '=' && pos > 0 && text[pos - 1] == 'm') {
            // `pos` is on the equals sign, so two back is the blank before the m, and the note
            // goes together with its blank.
            p.extra = pos - 2;
            cut(p, p.extra);
          }
          break;
        case 28:  // fraction, blank, offset with colon
          if (blank) {
            set(p, p.offseti, "+HH:MM");
          } else if (letter) {
            p.tzi = pos;
            p.stateTime = 29;
          }
          break;
        case 30:  // Z
          if (!digit) p.stateTime = 31;
          break;
        default:  // 4, 8, 10, 13, 15, 17, 22, 24, 29, 31
          break;
      }
      // Breaking here skips the loop's increment, so `end` stays on the letter that stopped the
      // walk.
      if (leave) break;
    }
    p.seenTime |= uint64_t{1} << p.stateTime;
    const long end = i;

    // End-of-time rules.
    const long rest = static_cast<long>(p.datestr.size());
    switch (p.stateTime) {
      case 3:
        if (rest - p.tzi == 3) set(p, p.tzi, "ZZZ");
        if (rest - p.tzi == 4) {
          set(p, p.tzi, "ZZZ");
          cut(p, rest - 1);
        }
        break;
      case 4:
      case 15:
        // Nothing followed the year to close it. In Jan 2 15:04:05 2006 it starts at 15 and ends
        // at 19, which gives YYYY.
        p.yearlen = end - p.yeari;
        setYear(p);
        break;
      case 5:
        set(p, p.offseti, end - p.offseti > 3 ? "+HHMM" : "+HH");
        break;
      case 8:
        cut(p, p.extra);
        break;
      case 11:
      case 20:
      case 25:
        set(p, p.offseti, "+HHMM");
        break;
      case 12:
        if (p.tzi >= 1) {
          if (rest - p.tzi == 3) set(p, p.tzi, "ZZZ");
          if (rest - p.tzi == 4) set(p, p.tzi, "ZZZ ");
        }
        break;
      case 14:
      case 17:
      case 21:
        set(p, p.offseti, "+HH:MM");
        break;
      case 16: {
        // Length of the offset with its sign, when it directly follows the clock without a colon:
        // +01 is 3 and +0100 is 5. Something like +010 has length 4 and is refused rather than
        // guessed at.
        const long k = rest - p.offseti;
        if (k == 3) {
          set(p, p.offseti, "+HH");
        } else if (k == 5) {
          set(p, p.offseti, "+HHMM");
        } else if (k >= 0 && k < 6) {
          return fail(fmt::format(
              "TZ offset not recognized {} near {} (must be 2 or 4 digits optional colon)",
              log::quote(p.datestr.view()), log::quote(p.datestr.view().substr(p.offseti))));
        }
        break;
      }
      case 19:
        // The fraction ran to the end of the text, so its length is known only now; coalesceTime
        // below turns it into f tokens.
        p.mslen = end - p.msi;
        break;
      case 29:
        p.tzlen = end - p.tzi;
        if (p.tzlen == 3) set(p, p.tzi, "ZZZ");
        if (p.tzlen == 4) set(p, p.tzi, "ZZZ ");
        break;
      default:
        break;
    }
    // Has to come after the rules above, which may have just set the fraction's length.
    coalesceTime(p, end);
  }
  return Scan::kDone;
}

// Numbers of seconds, milliseconds, microseconds or nanoseconds since 1970, or
// a layout for the dates written as digits alone.
Status allDigits(Parser& p) {
  const std::string_view s = p.datestr.view();
  int64_t count = 0;
  int64_t scale = 0;  // units per second
  // The number of digits alone picks the unit or the layout. The lengths 4, 8 and 14 are dates, so
  // an eight-digit number is never taken as a count.
  switch (s.size()) {
    case 19:
      scale = 1000000000;
      break;
    case 16:
      scale = 1000000;
      break;
    case 13:
      scale = 1000;
      break;
    case 10:
      scale = 1;
      break;
    case 14:
      p.format.assign("YYYYMMDDhhmmss");
      return {};
    case 8:
      p.format.assign("YYYYMMDD");
      return {};
    case 4:
      p.format.assign("YYYY");
      return {};
    case 1:
    case 2:
    case 3:
      return fail(fmt::format("unrecognized format, too short {}", s));
    default:
      return notFound(s);
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), count);
  // State 1 also lets letters pass, so the whole text must prove to be digits. A 19-digit number
  // above the int64_t range fails here as well.
  if (ec != std::errc() || end != s.data() + s.size()) return notFound(s);
  // Seconds and the rest apart, so that large counts cannot overflow.
  int64_t sec = count / scale;
  int64_t frac = count % scale;
  // 1384216367189 has 13 digits, so scale is 1000: 1384216367 seconds and 189 left, times 1000000,
  // is 189000000 nanoseconds. The result stays below one billion and fits int32_t.
  const int32_t nsec = static_cast<int32_t>(frac * (1000000000 / scale));
  // Unlike a text read by layout, a count with no zone given takes the local zone, not UTC. That
  // zone is built once and kept.
  static const Zone local = Zone::local();
  p.t = (p.loc != nullptr ? *p.loc : local).at(sec, nsec);
  // Tells parse() that `t` is final and the layout is not to be read.
  p.haveT = true;
  return {};
}

// Runs after both walks and decides by the state the date ended in. It closes parts that needed
// the full length, or replaces the layout outright, in which case the tokens written by the walks
// are lost.
Status endOfDate(Parser& p) {
  const long len = static_cast<long>(p.datestr.size());
  switch (p.stateDate) {
    case 1:
      return allDigits(p);
    case 4:
      p.daylen = len - p.dayi;
      setDay(p);
      return {};
    case 8:
      // Length 5 is sign and four digits, 6 has a colon as well. Other lengths get no token here.
      if (len - p.offseti == 5) set(p, p.offseti, "+HHMM");
      if (len - p.offseti == 6) set(p, p.offseti, "+HH:MM");
      return {};
    case 11: {
      // The same measure as in state 11 of scan, with the end of the text in place of the blank:
      // 29-Jun-16 gives 9 - 3 - 3 = 3, a two-digit year.
      const long k = len - p.molen - p.moi;
      if (k == 5 || k == 3) {
        p.yearlen = k == 5 ? 4 : 2;
        set(p, p.yeari, k == 5 ? "YYYY" : "YY");
        p.dayi = 0;
        p.daylen = p.part1Len;
        setDay(p);
      }
      return {};
    }
    case 12:
      p.molen = len - p.moi;
      setMonth(p);
      return {};
    case 18:
      p.format.assign("YYYY年MM月DD日");
      return {};
    case 19:
      p.format.assign("YYYY年MM月DD日 hh:mm:ss");
      return {};
    case 22:
      // The month name varies in length, so MMMM cannot be written in place and the layout is
      // replaced whole; only the day's length has to be carried over.
      p.format.assign(p.daylen == 2 ? "DD MMMM YYYY" : "D MMMM YYYY");
      return {};
    case 27:
    case 29:
      p.yearlen = len - p.yeari;
      setYear(p);
      return {};
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 21:
    case 25:
    case 28:
    case 30:
    case 31:
    case 35:
    case 38:
    case 39:
      return {};
    // Catches dates that stopped half way, such as 29-Jun in state 10 or a lone word in 23, and
    // the empty text, which never leaves state 0.
    default:
      return notFound(p.datestr.view());
  }
}

}  // namespace

// Starts layout and text as the same bytes, which is what lets the walks write tokens in place.
// parseTime reuses one Parser for each pass, so a field the scan fills must be reset here or it
// leaks into the next pass. `t` is not reset; haveT says whether it counts.
void newParser(Parser& p, std::string_view text, const Zone* zone) {
  p.loc = zone;
  p.preferMonthFirst = true;
  p.stateDate = 0;
  p.stateTime = 0;
  p.format.assign(text);
  p.datestr.assign(text);
  p.fullMonth = {};
  p.skip = p.extra = p.part1Len = 0;
  p.yeari = p.yearlen = p.moi = p.molen = p.dayi = p.daylen = 0;
  p.houri = p.hourlen = p.mini = p.minlen = p.seci = p.seclen = p.msi = p.mslen = 0;
  p.offseti = p.tzi = p.tzlen = 0;
  p.haveT = false;
  p.seenDate = p.seenTime = 0;
  p.finished_ = false;
}

// Makes the two changes that shift bytes, which is why they wait until the scan has finished with
// its positions. The flag keeps a second call from shortening the layout again.
void Parser::finishLayout() {
  if (finished_) return;
  finished_ = true;
  const long flen = static_cast<long>(fullMonth.size());
  if (flen > 0 && moi == 0 && flen <= static_cast<long>(format.size())) {
    // The full month name becomes MMMM; the layout gets shorter than the text.
    std::memcpy(format.data(), "MMMM", 4);
    // September DD, YYYY moves its last 9 bytes from 9 to 4 and is cut from 18 to 13, giving MMMM
    // DD, YYYY. Names kept in fullMonth have at least four letters, so MMMM fits inside the name.
    // The text keeps the full name.
    std::memmove(format.data() + 4, format.data() + flen, format.size() - flen);
    format.truncate(format.size() - flen + 4);
  }
  if (skip > 0 && skip < static_cast<long>(format.size())) {
    // Removes a leading weekday such as "Monday, ", 8 bytes, from layout and text alike so that
    // they still correspond.
    format.dropFront(skip);
    if (skip <= static_cast<long>(datestr.size())) datestr.dropFront(skip);
  }
}

Result<Time> Parser::parse() {
  if (haveT) return t;
  finishLayout();
  return readLayout(format.view(), datestr.view(), loc);
}

// On success `p` is ready for parse(); on failure only the error and the visited-state masks are
// of use. Mon Sept. 3, 2012 takes three passes: the weekday goes first, then Sept. becomes Sep.,
// then the rest is scanned to the end.
Status parseTime(std::string_view text, const Zone* zone, Parser& p) {
  // Parse-again rows restart the scan on a changed text; each change shortens
  // the text or removes a comma, so the loop ends.
  Bytes texts[2];
  int cur = 0;
  uint64_t seenDate = 0, seenTime = 0;
  for (;;) {
    newParser(p, text, zone);
    Bytes& next = texts[cur];
    Result<Scan> r = scan(p, next);
    // newParser clears the masks on each pass, so the totals are gathered here and put back, on
    // failure too.
    seenDate |= p.seenDate;
    seenTime |= p.seenTime;
    p.seenDate = seenDate;
    p.seenTime = seenTime;
    if (!r.ok()) return r.error();
    if (*r == Scan::kAgain) {
      text = next.view();
      // `text` now views the buffer just filled, so the next pass must write its change into the
      // other one.
      cur ^= 1;
      continue;
    }
    return endOfDate(p);
  }
}

}  // namespace zelta::dateparse
