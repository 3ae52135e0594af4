/*
 * Keeps IPv4 and IPv6 ranges in two lists and tests addresses against them. Both builders trim
 * each entry, let add append it as an inclusive range and call seal at the end. That order
 * matters, since the binary search behind contains is right only on sorted ranges that do not
 * overlap.
 */
#include "engine/addr/ip_set.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "engine/addr/ip_address.h"

namespace zelta::engine {

namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

std::uint32_t v4Value(const IpAddress& a, int offset) {
  return std::uint32_t{a.bytes[offset]} << 24 | std::uint32_t{a.bytes[offset + 1]} << 16 |
         std::uint32_t{a.bytes[offset + 2]} << 8 | std::uint32_t{a.bytes[offset + 3]};
}

unsigned __int128 v6Value(const IpAddress& a) {
  unsigned __int128 v = 0;
  for (auto b : a.bytes)
    v = v << 8 | b;
  return v;
}

template <class Ranges>
void mergeRanges(Ranges& r) {
  using V = typename Ranges::value_type::first_type;
  std::sort(r.begin(), r.end());
  std::size_t out = 0;
  // Compacts in place: out never passes the range being read, so no unread range is overwritten.
  // For [1,5], [3,9], [10,12], the second overlaps and gives [1,9], then 10 <= 9 + 1 joins the
  // third into [1,12].
  for (const auto& range : r) {
    // Overlapping and adjacent ranges merge; a range that reaches the top
    // address covers everything sorted after it (and last + 1 would wrap).
    if (out > 0 &&
        (r[out - 1].second == static_cast<V>(~V{0}) || range.first <= r[out - 1].second + 1)) {
      // A range can lie wholly inside the one before it: [0,9] followed by [2,3] must still end at
      // 9.
      r[out - 1].second = std::max(r[out - 1].second, range.second);
    } else {
      r[out++] = range;
    }
  }
  r.resize(out);
}

template <class Ranges, class V>
bool inRanges(const Ranges& r, V v) {
  // The last range starting at or below v is the only one that can hold it.
  auto it = std::upper_bound(r.begin(), r.end(), v,
                             [](V x, const auto& range) { return x < range.first; });
  return it != r.begin() && v <= std::prev(it)->second;
}

}  // namespace

bool IpSet::add(std::string_view entry) {
  auto slash = entry.find('/');
  auto a = parseIp(entry.substr(0, slash));
  if (!a) return false;
  int bits = a->v6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    auto p = entry.substr(slash + 1);
    if (p.empty() || p.size() > 3 ||
        !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    // The checks above leave one to three digits, so from_chars cannot fail, stop early or
    // overflow, and its result needs no test.
    std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (prefix > bits) return false;
  }
  // A mapped range is an IPv4 range in IPv6 dress; clients are matched as IPv4.
  bool mapped = a->isV4Mapped() && prefix >= 96;
  if (!a->v6 || mapped) {
    if (mapped) prefix -= 96;
    std::uint32_t v = v4Value(*a, mapped ? 12 : 0);
    std::uint32_t hostMask = prefix == 0 ? ~0u : (prefix == 32 ? 0u : ~0u >> prefix);
    // Host bits below the prefix are ignored: 10.1.2.3/8 is 10.0.0.0/8.
    v4_.emplace_back(v & ~hostMask, v | hostMask);
    return true;
  }
  U128 v = v6Value(*a);
  U128 all = ~U128{0};
  U128 hostMask = prefix == 0 ? all : (prefix == 128 ? U128{0} : all >> prefix);
  v6_.emplace_back(v & ~hostMask, v | hostMask);
  return true;
}

void IpSet::seal() {
  mergeRanges(v4_);
  mergeRanges(v6_);
}

Result<IpSet> IpSet::parse(const std::vector<std::string>& entries) {
  IpSet set;
  for (const auto& e : entries) {
    auto t = trimBlanks(e);
    if (t.empty()) continue;
    if (!set.add(t)) return fail("bad address or range \"" + std::string(t) + "\"");
  }
  set.seal();
  return set;
}

IpSet IpSet::parseLenient(const std::vector<std::string>& entries,
                          std::vector<std::string>& rejected) {
  IpSet set;
  for (const auto& e : entries) {
    auto t = trimBlanks(e);
    if (t.empty()) continue;
    if (!set.add(t)) rejected.emplace_back(t);
  }
  set.seal();
  return set;
}

bool IpSet::contains(std::string_view addr) const {
  auto a = parseIp(addr);
  if (!a) return false;
  if (!a->v6) return inRanges(v4_, v4Value(*a, 0));
  if (a->isV4Mapped()) return inRanges(v4_, v4Value(*a, 12));
  return inRanges(v6_, v6Value(*a));
}

}  // namespace zelta::engine
