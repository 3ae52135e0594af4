#include "vantor/mysqldump/render.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelta::vantor::mysqldump {

namespace {

// The letter written after the backslash for each byte that takes an escape;
// 0 for the bytes copied as they are.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> t{};
  t[0] = '0';
  t['\''] = '\'';
  t['"'] = '"';
  t['\b'] = 'b';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t[0x1a] = 'Z';
  t['\\'] = '\\';
  return t;
}();

// The length of the run of bytes from `p` that need no escape. Dumps are
// mostly long plain runs (certificates, URIs), so 16 bytes are tested at once.
size_t plainRun(const char* p, const char* end) {
  const char* s = p;
#if defined(__SSE2__)
  const __m128i nul = _mm_setzero_si128();
  const __m128i quote = _mm_set1_epi8('\'');
  const __m128i dquote = _mm_set1_epi8('"');
  const __m128i bs = _mm_set1_epi8('\b');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i sub = _mm_set1_epi8(0x1a);
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - s >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, dquote), _mm_cmpeq_epi8(v, bs))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, sub), _mm_cmpeq_epi8(v, backslash))));
    if (int mask = _mm_movemask_epi8(hit))
      return static_cast<size_t>(s - p) + static_cast<size_t>(__builtin_ctz(mask));
    s += 16;
  }
#endif
  while (s < end && !kEscapeLetter[static_cast<unsigned char>(*s)])
    ++s;
  return static_cast<size_t>(s - p);
}

}  // namespace

void appendSanitized(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    size_t n = plainRun(p, end);
    out.append(p, n);
    p += n;
    if (p == end) return;
    const char esc[2] = {'\\', kEscapeLetter[static_cast<unsigned char>(*p)]};
    out.append(esc, 2);
    ++p;
  }
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  appendSanitized(out, text);
  return out;
}

ValueClass classOf(const db::Column& col) {
  const std::string& t = col.typeName;
  // Integers of any width, signed or not (held as signed 64-bit values).
  if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "BIGINT" ||
      t == "YEAR" || t == "UNSIGNED TINYINT" || t == "UNSIGNED SMALLINT" ||
      t == "UNSIGNED MEDIUMINT" || t == "UNSIGNED INT" || t == "UNSIGNED BIGINT")
    return ValueClass::Integer;
  if (t == "FLOAT" || t == "DOUBLE") return ValueClass::Float;
  // Character columns (not the binary character set) are text, and so are
  // decimals, whose exact digits a float would lose.
  if (!col.binary &&
      (t == "CHAR" || t == "VARCHAR" || t == "TEXT" || t == "ENUM" || t == "SET" || t == "JSON"))
    return ValueClass::Text;
  if (t == "DECIMAL" || t == "JSON") return ValueClass::Text;
  if (t == "DATE" || t == "DATETIME" || t == "TIMESTAMP") return ValueClass::Time;
  // A time of day has no date to put in RFC 3339: its own text is what the
  // server reads back.
  if (t == "TIME") return ValueClass::Text;
  if (t == "BLOB" || t == "BINARY" || t == "VARBINARY" || t == "BIT" || t == "GEOMETRY" ||
      col.binary)
    return ValueClass::Bytes;
  return ValueClass::Raw;
}

namespace {

// Exactly `n` decimal digits at `pos` (no sign: the server writes none).
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Status TimeRenderer::append(std::string& out, std::string_view s) const {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  bool ok = s.size() >= 10 && digits(s, 0, 4, y) && s[4] == '-' && digits(s, 5, 2, mo) &&
            s[7] == '-' && digits(s, 8, 2, d);
  if (ok && s.size() > 10)
    ok = s.size() >= 19 && s[10] == ' ' && digits(s, 11, 2, h) && s[13] == ':' &&
         digits(s, 14, 2, mi) && s[16] == ':' && digits(s, 17, 2, sec);
  if (!ok) return fail("unsupported date-time value " + std::string(s));
  // The fields were checked to be plain digits, so the text is copied.
  char buf[19];
  if (y == 0 && mo == 0 && d == 0) {
    // The zero date reads as the zero time value.
    std::memcpy(buf, "0001-01-01 00:00:00", sizeof buf);
  } else {
    std::memcpy(buf, s.data(), 10);
    buf[10] = ' ';
    if (s.size() > 10)
      std::memcpy(buf + 11, s.data() + 11, 8);
    else
      std::memcpy(buf + 11, "00:00:00", 8);
  }
  out += '\'';
  if (utc_) {
    buf[10] = 'T';
    out.append(buf, sizeof buf);
    out += 'Z';
  } else {
    out.append(buf, sizeof buf);
  }
  out += '\'';
  return {};
}

Status appendValue(std::string& out, ValueClass cls, bool null, std::string_view text,
                   const TimeRenderer& times) {
  if (null) {
    out += "NULL";
    return {};
  }
  switch (cls) {
    case ValueClass::Integer: {
      // The server's decimal text is the value; an unsigned value above the
      // signed 64-bit range cannot be held.
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size())
        return fail("sql: Scan error: converting driver.Value type []uint8 (\"" +
                    std::string(text) + "\") to a int64: value out of range");
      out.append(text);
      return {};
    }
    case ValueClass::Float: {
      std::string t(text);
      char* end = nullptr;
      double v = std::strtod(t.c_str(), &end);
      if (end != t.c_str() + t.size() || t.empty())
        return fail("sql: Scan error: converting \"" + t + "\" to a float64: invalid syntax");
      char buf[400];
      int n = std::snprintf(buf, sizeof buf, "%.6f", v);
      out.append(buf, static_cast<size_t>(n));
      return {};
    }
    case ValueClass::Time:
      return times.append(out, text);
    case ValueClass::Bytes:
      // An empty byte string stays empty: written as NULL it would come back
      // as NULL, or fail the restore in a NOT NULL column.
      out += "_binary '";
      appendSanitized(out, text);
      out += '\'';
      return {};
    case ValueClass::Text:
    case ValueClass::Raw:
      out += '\'';
      appendSanitized(out, text);
      out += '\'';
      return {};
  }
  return {};
}

std::string completionTime(std::chrono::system_clock::time_point now,
                           std::chrono::steady_clock::duration sinceStart) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    std::string f = buf;
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  out += buf;
  double m = duration<double>(sinceStart).count();
  std::snprintf(buf, sizeof buf, " m=+%.9f", m);
  out += buf;
  return out;
}

namespace {
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::duration sinceProcessStart() {
  return std::chrono::steady_clock::now() - kProcessStart;
}

}  // namespace zelta::vantor::mysqldump
