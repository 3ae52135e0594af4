#pragma once
// Small byte-level helpers shared by the decoders and the detectors.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelta::engine::detect {

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Appends code point `cp` as UTF-8; invalid code points become U+FFFD.
inline void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The first index at or after `from` where `hay` holds `needle` ignoring
// ASCII case, or npos; `needle` is lower case. The detectors ask this many
// times of every value, so the first byte is looked for sixteen at a time.
inline std::size_t findNoCase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (from >= hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  const char lo = needle[0];
  const char up = (lo >= 'a' && lo <= 'z') ? static_cast<char>(lo - 32) : lo;
  const std::size_t last = hay.size() - needle.size();  // last possible start
  auto rest = [&](std::size_t i) {
    for (std::size_t j = 1; j < needle.size(); ++j)
      if (lowerAscii(hay[i + j]) != needle[j]) return false;
    return true;
  };
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i vlo = _mm_set1_epi8(lo), vup = _mm_set1_epi8(up);
  for (; i + 16 <= last + 1; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, vlo), _mm_cmpeq_epi8(block, vup))));
    while (mask != 0) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (rest(at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i)
    if ((hay[i] == lo || hay[i] == up) && rest(i)) return i;
  return std::string_view::npos;
}

// True when `hay` contains `needle` ignoring ASCII case; `needle` is lower case.
inline bool containsNoCase(std::string_view hay, std::string_view needle) {
  return findNoCase(hay, needle) != std::string_view::npos;
}

// True when `s` equals the lower-case `word` ignoring ASCII case.
inline bool equalsNoCase(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lowerAscii(s[i]) != word[i]) return false;
  return true;
}

// A set of bytes for scans that stop at any of a few characters, where
// std::string_view::find_first_of would search its set once per byte.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view chars) {
    for (char c : chars) {
      auto u = static_cast<unsigned char>(c);
      bits_[u >> 6] |= std::uint64_t{1} << (u & 63);
    }
  }
  constexpr bool has(char c) const {
    auto u = static_cast<unsigned char>(c);
    return (bits_[u >> 6] >> (u & 63)) & 1;
  }
  // The first index at or after `from` of a byte in the set, or npos.
  constexpr std::size_t firstIn(std::string_view s, std::size_t from = 0) const {
    for (std::size_t i = from; i < s.size(); ++i)
      if (has(s[i])) return i;
    return std::string_view::npos;
  }
  constexpr bool anyIn(std::string_view s) const { return firstIn(s) != std::string_view::npos; }

 private:
  std::uint64_t bits_[4] = {};
};

// A fixed list of lower-case ASCII words, looked up ignoring case at the cost
// of one hash instead of a pass over the list: the detectors look up nearly
// every word of a value. Holds views of the list, which must outlive it
// (string literals and static arrays do).
class WordSet {
 public:
  template <std::size_t N>
  explicit WordSet(const std::string_view (&words)[N]) : WordSet(words, N) {}
  WordSet(std::initializer_list<std::string_view> words) : WordSet(words.begin(), words.size()) {}
  WordSet(const std::string_view* words, std::size_t n) : words_(words, words + n) {
    std::size_t size = 16;
    while (size < n * 4)
      size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (words[i].size() > maxLen_) maxLen_ = words[i].size();
      // The first of equal words wins, as in a pass over the list.
      if (find(words[i]) >= 0) continue;
      std::size_t at = hash(words[i]) & (slots_.size() - 1);
      while (slots_[at] != 0)
        at = (at + 1) & (slots_.size() - 1);
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // The index in the list of the word equal to `w` ignoring case, or -1.
  int find(std::string_view w) const {
    if (w.empty() || w.size() > maxLen_) return -1;
    for (std::size_t at = hash(w) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      std::uint32_t slot = slots_[at];
      if (slot == 0) return -1;
      if (equalsNoCase(w, words_[slot - 1])) return static_cast<int>(slot - 1);
    }
  }
  bool contains(std::string_view w) const { return find(w) >= 0; }

 private:
  static std::size_t hash(std::string_view w) {
    std::uint32_t h = 2166136261u;
    for (char c : w)
      h = (h ^ static_cast<unsigned char>(lowerAscii(c))) * 16777619u;
    return h ^ (h >> 15);
  }

  std::vector<std::string_view> words_;
  std::vector<std::uint32_t> slots_;
  std::size_t maxLen_ = 0;
};

}  // namespace zelta::engine::detect
