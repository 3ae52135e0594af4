#pragma once
// Which checks a value has already passed, remembered across requests.
//
// Most of what the rules judge repeats from one request to the next: a
// browser sends the same User-Agent, Accept and cookies on every request of a
// visit, and many parameters take a few values only (page=2, sort=price).
// The detectors and patterns are pure functions of the value, so a value
// that passed a check passes it again; only a pass is remembered, so a value
// that once matched is judged anew every time. The cache is per worker and
// keyed by the whole value (compared byte for byte, not only by hash), and
// it is forgotten whenever the rule set changes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelta::engine {

class VerdictCache {
 public:
  static constexpr size_t kSlots = 8192;     // a power of two
  static constexpr size_t kMaxValue = 1024;  // longer values are judged every time
  static constexpr int kChecks = 64;         // distinct checks remembered per value

  // The bit of the check that `kind`, `arg` (a level, a pattern's id) and
  // `text` (the bytes a pattern needs) name: the same triple always names the
  // same check. -1 when kChecks are already taken (that check is then not
  // remembered until the cache is cleared).
  int bitOf(uint32_t kind, uint64_t arg, std::string_view text = {});

  // `slots` (a power of two) values of at most `maxValue` bytes each.
  explicit VerdictCache(size_t slots = kSlots, size_t maxValue = kMaxValue);

  size_t maxValue() const { return maxValue_; }

  static uint64_t hashOf(std::string_view value);

  // Whether `value` (of hash `hash`) passed the check of `bit`.
  bool passed(std::string_view value, uint64_t hash, int bit) const {
    if (bit < 0) return false;
    const Slot& s = slots_[hash & (slots_.size() - 1)];
    return s.hash == hash && (s.passed >> bit & 1) != 0 && s.value == value;
  }
  void pass(std::string_view value, uint64_t hash, int bit);

  // Forgets every value and every check's bit.
  void clear();

 private:
  struct Check {
    uint32_t kind = 0;
    uint64_t arg = 0;
    std::string text;
  };
  struct Slot {
    uint64_t hash = 0;
    uint64_t passed = 0;
    std::string value;
  };
  std::vector<Slot> slots_;
  size_t maxValue_;
  std::vector<Check> checks_;
  // Where bitOf last found each check, by a hash of the triple: a walk asks
  // for its bit on every call, and a scan of checks_ would cost more than
  // the lookups it saves on a small request.
  static constexpr size_t kIndex = 256;
  int8_t index_[kIndex];
};

}  // namespace zelta::engine
