#pragma once
// The scanner of the free-form date parser: it walks a date-time text once and
// builds a layout (a copy of the text with every recognised component replaced
// by a token) that readLayout then reads the text by.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "core/time/zone.h"

namespace zelta::dateparse {

// A byte buffer that keeps short texts (every stored time) off the heap.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  void assign(std::string_view s) {
    if (s.size() > sizeof small_) {
      big_.reset(new char[s.size()]);
      p_ = big_.get();
    } else {
      p_ = small_;
    }
    n_ = s.size();
    if (n_ != 0) std::memcpy(p_, s.data(), n_);
  }
  // Keeps the first `n` bytes (n <= size()).
  void truncate(size_t n) { n_ = n; }
  // Drops the first `n` bytes (n <= size()).
  void dropFront(size_t n) {
    std::memmove(p_, p_ + n, n_ - n);
    n_ -= n;
  }
  char* data() { return p_; }
  size_t size() const { return n_; }
  std::string_view view() const { return {p_, n_}; }

 private:
  char small_[64];
  std::unique_ptr<char[]> big_;
  char* p_ = small_;
  size_t n_ = 0;
};

// The state of one scan. Positions are byte offsets into the text; a length of
// 0 means that the length is still open.
struct Parser {
  Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Applies the last layout changes (full month name, leading weekday) once;
  // format() is then the layout that parse() reads by.
  void finishLayout();
  std::string_view layout() const { return format.view(); }
  // The final step: the time read by the layout.
  Result<Time> parse();

  const Zone* loc = nullptr;
  bool preferMonthFirst = true;
  uint8_t stateDate = 0;
  uint8_t stateTime = 0;
  Bytes format;
  Bytes datestr;
  std::string_view fullMonth;  // points into a constant name list
  long skip = 0;
  long extra = 0;
  long part1Len = 0;
  long yeari = 0, yearlen = 0;
  long moi = 0, molen = 0;
  long dayi = 0, daylen = 0;
  long houri = 0, hourlen = 0;
  long mini = 0, minlen = 0;
  long seci = 0, seclen = 0;
  long msi = 0, mslen = 0;
  long offseti = 0;
  long tzi = 0, tzlen = 0;
  bool haveT = false;
  Time t;

  // The states each walk passed through, one bit per state; the tests use them
  // to show that every row of both tables is reached.
  uint64_t seenDate = 0;
  uint64_t seenTime = 0;

 private:
  friend void newParser(Parser& p, std::string_view text, const Zone* zone);
  bool finished_ = false;
};

// Sets `p` up for a scan of `text`: the layout a copy of the text, zone-less
// times read in `zone` (null: UTC), ambiguous numeric dates month first.
void newParser(Parser& p, std::string_view text, const Zone* zone);

// Scans `text` into `p`. Zone-less times are read in `zone`, or in UTC when it
// is null.
Status parseTime(std::string_view text, const Zone* zone, Parser& p);

}  // namespace zelta::dateparse
