/*
 * Rewrites a value into the text left once its escapes are undone, so that detectors can match
 * plain characters. A table of lead bytes drives both a cheap scan, which lets values with nothing
 * to decode pass through uncopied, and the decoding pass, which copies plain runs whole and tries
 * the decoders at the remaining bytes. A pass never rereads its own output, so nested encodings
 * are peeled one layer per pass, for at most three passes. The result is a view of either the
 * input or the caller's buffer, so both must outlive it.
 */
#include "engine/detect/normalize.h"

#include <array>
#include <cstdint>

#include "engine/detect/entities.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

// Per byte: 1 when it starts something to decode, 2 when that depends on the
// byte after it (overlong and full-width UTF-8 lead bytes).
constexpr auto kDecodeStart = [] {
  // Both the scan and the run copying in decodeRound rely on this table: a new escape form is
  // skipped unless its first byte is marked here.
  std::array<std::uint8_t, 256> t{};
  t['%'] = t['&'] = t['\\'] = 1;
  t[0xC0] = t[0xC1] = 1;
  t[0xE0] = t[0xEF] = 2;
  return t;
}();

// May say true for nothing, as for the `&` in "a&b", but must not say false for text that
// decodeRound would change, since normalize then skips decoding.
bool needsDecoding(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint8_t k = kDecodeStart[c];
    if (k == 0) continue;
    if (k == 1) return true;
    if (i + 1 >= s.size()) continue;
    auto n = static_cast<unsigned char>(s[i + 1]);
    // Overlong three-byte forms, and the full-width block.
    if (c == 0xE0 ? n < 0xA0 : (n == 0xBC || n == 0xBD)) return true;
  }
  return false;
}

// Returns `n` or 0, never a partial count; after 0, `cp` may hold the digits read so far and must
// not be used.
int hexRun(std::string_view s, std::size_t at, std::size_t n, std::uint32_t& cp) {
  if (at + n > s.size()) return 0;
  cp = 0;
  for (std::size_t k = 0; k < n; ++k) {
    int d = hexValue(s[at + k]);
    if (d < 0) return 0;
    cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  return static_cast<int>(n);
}

// Escaped code points that servers fold into path separators: the division
// and fraction slashes, the set minus and the small reverse solidus.
void appendDecoded(std::string& out, std::uint32_t cp) {
  if (cp == 0x2215 || cp == 0x2044) {
    out.push_back('/');
  } else if (cp == 0x2216 || cp == 0xFE68) {
    out.push_back('\\');
  } else {
    appendUtf8(out, cp);
  }
}

// One round of decoding from `in` into `out`; true when anything changed.
bool decodeRound(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < in.size()) {
    // Bytes that start nothing to decode are copied in runs.
    std::size_t plain = i;
    while (plain < in.size() && kDecodeStart[static_cast<unsigned char>(in[plain])] == 0)
      ++plain;
    if (plain != i) {
      out.append(in.data() + i, plain - i);
      i = plain;
      if (i == in.size()) break;
    }
    char c = in[i];
    auto u = static_cast<unsigned char>(c);
    std::uint32_t cp = 0;
    if (c == '%') {
      if (i + 1 < in.size() && (in[i + 1] == 'u' || in[i + 1] == 'U') && hexRun(in, i + 2, 4, cp)) {
        appendDecoded(out, cp);
        i += 6;
        changed = true;
        continue;
      }
      if (hexRun(in, i + 1, 2, cp)) {
        // Pushed as a raw byte, not as a code point: %C0%AF becomes the bytes C0 AF, which the
        // next round turns into '/'.
        out.push_back(static_cast<char>(cp));
        i += 3;
        changed = true;
        continue;
      }
    } else if (c == '\\' && i + 1 < in.size()) {
      char n = in[i + 1];
      if ((n == 'u' || n == 'U') && i + 2 < in.size() && in[i + 2] == '{') {
        std::size_t j = i + 3;
        cp = 0;
        // Eight digits at most, so `cp` cannot overflow; empty braces or a ninth digit leave the
        // backslash as text.
        while (j < in.size() && j < i + 11 && hexValue(in[j]) >= 0)
          cp = cp * 16 + hexValue(in[j++]);
        if (j < in.size() && in[j] == '}' && j > i + 3) {
          appendUtf8(out, cp);
          i = j + 1;
          changed = true;
          continue;
        }
      } else if ((n == 'u' || n == 'U') && hexRun(in, i + 2, 4, cp)) {
        appendDecoded(out, cp);
        i += 6;
        changed = true;
        continue;
      } else if ((n == 'x' || n == 'X') && hexRun(in, i + 2, 2, cp)) {
        out.push_back(static_cast<char>(cp));
        i += 4;
        changed = true;
        continue;
      }
    } else if (c == '&') {
      std::size_t used = 0;
      // On failure nothing has been appended to `out`, so the `&` can still be copied below.
      if (decodeEntityAt(in.substr(i), out, used)) {
        i += used;
        changed = true;
        continue;
      }
    } else if ((u == 0xC0 || u == 0xC1) && i + 1 < in.size()) {
      auto n = static_cast<unsigned char>(in[i + 1]);
      if ((n & 0xC0) == 0x80) {
        out.push_back(static_cast<char>(((u & 0x1F) << 6) | (n & 0x3F)));
        i += 2;
        changed = true;
        continue;
      }
    } else if (u == 0xE0 && i + 2 < in.size()) {
      auto n1 = static_cast<unsigned char>(in[i + 1]);
      auto n2 = static_cast<unsigned char>(in[i + 2]);
      // Only 80 and 81 as second byte give ASCII: E0 80 AF yields 0x2F, '/'.
      if (n1 >= 0x80 && n1 < 0x82 && (n2 & 0xC0) == 0x80) {
        out.push_back(static_cast<char>(((n1 & 0x3F) << 6) | (n2 & 0x3F)));
        i += 3;
        changed = true;
        continue;
      }
    } else if (u == 0xEF && i + 2 < in.size()) {
      // U+FF01..U+FF5E are full-width forms of '!'..'~'.
      auto n1 = static_cast<unsigned char>(in[i + 1]);
      auto n2 = static_cast<unsigned char>(in[i + 2]);
      std::uint32_t full = 0xF000 | ((n1 & 0x3F) << 6) | (n2 & 0x3F);
      if ((n1 == 0xBC || n1 == 0xBD) && (n2 & 0xC0) == 0x80 && full >= 0xFF01 && full <= 0xFF5E) {
        // EF BC 8F gives 0xFF0F, which is 14 past 0xFF01 and so becomes '/'.
        out.push_back(static_cast<char>(full - 0xFF01 + '!'));
        i += 3;
        changed = true;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return changed;
}

}  // namespace

// `value` must not point into `buf`, which the first round clears. %25252e becomes %252e, %2e and
// then '.', using up all three rounds.
std::string_view normalize(std::string_view value, std::string& buf) {
  if (!needsDecoding(value)) return value;
  std::string other;
  if (!decodeRound(value, buf)) return value;
  for (int round = 1; round < 3 && needsDecoding(buf); ++round) {
    // A round without changes leaves `buf` holding the last good text; the swap is what keeps the
    // newest text there.
    if (!decodeRound(buf, other)) break;
    buf.swap(other);
  }
  return buf;
}

}  // namespace zelta::engine::detect
