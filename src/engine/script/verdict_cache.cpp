/*
 * Keeps a direct-mapped table of values and the checks each has passed. bitOf numbers a check, and
 * pass sets that bit in the slot the value's hash picks. Bit numbers hold only until clear, so ask
 * bitOf again afterwards.
 */
#include "engine/script/verdict_cache.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace zelta::engine {

VerdictCache::VerdictCache(size_t slots, size_t maxValue) : slots_(slots), maxValue_(maxValue) {
  std::fill(std::begin(index_), std::end(index_), int8_t{-1});
}

int VerdictCache::bitOf(uint32_t kind, uint64_t arg, std::string_view text) {
  uint64_t h = (uint64_t{kind} << 56) ^ (arg * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : text)
    h = (h ^ c) * 0x100000001b3ULL;
  // Only a hint: triples sharing an entry overwrite it, and the scan below still finds the right
  // bit.
  int8_t& at = index_[(h ^ h >> 29) & (kIndex - 1)];
  auto same = [&](const Check& c) { return c.kind == kind && c.arg == arg && c.text == text; };
  if (at >= 0 && same(checks_[at])) return at;
  for (size_t i = 0; i < checks_.size(); ++i) {
    if (same(checks_[i])) return at = static_cast<int8_t>(i);
  }
  if (checks_.size() >= kChecks) return -1;
  checks_.push_back({kind, arg, std::string(text)});
  return at = static_cast<int8_t>(checks_.size() - 1);
}

uint64_t VerdictCache::hashOf(std::string_view value) {
  return std::hash<std::string_view>{}(value);
}

void VerdictCache::pass(std::string_view value, uint64_t hash, int bit) {
  if (bit < 0 || value.size() > maxValue_) return;
  Slot& s = slots_[hash & (slots_.size() - 1)];
  if (s.hash != hash || s.value != value) {
    // Another value held the slot: it gives way, as the newer one is the
    // likelier to come again soon.
    s.hash = hash;
    // Otherwise the new value would inherit the old one's passes.
    s.passed = 0;
    s.value.assign(value);  // at most maxValue_: the slot's buffer stays small
  }
  s.passed |= uint64_t{1} << bit;
}

void VerdictCache::clear() {
  for (Slot& s : slots_) {
    s.hash = 0;
    s.passed = 0;
    s.value.clear();
  }
  // Numbering restarts at bit 0, so a slot left filled would vouch for a different check.
  checks_.clear();
  std::fill(std::begin(index_), std::end(index_), int8_t{-1});
}

}  // namespace zelta::engine
