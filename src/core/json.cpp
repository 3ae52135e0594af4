/*
 * Converts between JSON text and records described by field tables, each entry giving a key, a
 * kind and an untyped pointer. Decoding first lets nlohmann check the whole text, then cuts it
 * into views with a small scanner that relies on that check, and a Decoder writes the values
 * through the pointers. Encoding walks the same tables and appends to one string, with quoting
 * shared by the encoders. Separate helpers build objects from single members, split objects and
 * rewrite keys to snake case.
 */
#include "core/json.h"

#include <strings.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zelta {
namespace json {
namespace {

using nlohmann::json;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns t.size() when nothing but white space is left, so callers on unchecked text must test
// the index.
size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i]))
    ++i;
  return i;
}

// End of the value that starts at `i`. The text has been checked to be valid
// JSON before, so the scan only has to find the matching end.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  char c = t[i];
  if (c == '"') {
    for (++i; i < t.size(); ++i) {
      // Skipping the character after a backslash keeps `\"` from ending the string.
      if (t[i] == '\\')
        ++i;
      else if (t[i] == '"')
        return i + 1;
    }
    return t.size();
  }
  if (c == '{' || c == '[') {
    // Counts both bracket types together, which is enough in valid JSON. In `{"a":[1,"}"]}` the
    // depth goes 1, 2, 1, 0, and the brace inside the string is not counted.
    int depth = 0;
    for (; i < t.size(); ++i) {
      char d = t[i];
      if (d == '"') {
        // skipValue returns the position after the closing quote; the step back makes up for the
        // loop's own increment.
        i = skipValue(t, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  // A number or literal has no closing mark, so it ends before white space, a comma or a closing
  // bracket.
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']')
    ++i;
  return i;
}

// The key is a decoded copy, but the value is a view into the source text and must not outlive it.
struct MemberView {
  std::string key;
  std::string_view value;
};

// The members of the valid JSON object `t`, in text order.
std::vector<MemberView> members(std::string_view t) {
  std::vector<MemberView> out;
  size_t i = skipSpace(t, 0) + 1;  // past '{'
  while (true) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] == '}') break;
    // Commas can be skipped without further checks because the text is known to be valid.
    if (t[i] == ',') {
      ++i;
      continue;
    }
    size_t keyEnd = skipValue(t, i);
    std::string key = json::parse(t.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(t, keyEnd) + 1;  // past ':'
    i = skipSpace(t, i);
    size_t valEnd = skipValue(t, i);
    out.push_back({std::move(key), t.substr(i, valEnd - i)});
    i = valEnd;
  }
  return out;
}

// The elements of the valid JSON array `t`.
std::vector<std::string_view> elements(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(t, 0) + 1;  // past '['
  while (true) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] == ']') break;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    size_t end = skipValue(t, i);
    out.push_back(t.substr(i, end - i));
    i = end;
  }
  return out;
}

// In valid JSON the first character settles the type: what matches none of the cases is a digit or
// a minus sign. The names go into error messages and are also compared to recognise numbers.
const char* kindOfValue(std::string_view v) {
  switch (v.empty() ? '\0' : v[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

const char* typeName(Kind k) {
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Int64:
      return "int64";
    case Kind::UInt64:
      return "uint64";
    case Kind::Double:
      return "float64";
    case Kind::NullStr:
      return "NullString";
    case Kind::Raw:
      return "RawJson";
    case Kind::StringList:
      return "[]string";
    case Kind::Int64List:
      return "[]int64";
    case Kind::Record:
      return "object";
    case Kind::RecordList:
      return "[]object";
  }
  return "value";
}

// "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...".
std::string parseMessage(const std::exception& e) {
  std::string m = e.what();
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (!m.empty() && m[0] == '[') {
    auto p = m.find("] ");
    if (p != std::string::npos) m.erase(0, p + 2);
  }
  return m;
}

// Fills fields by mutual recursion: object finds the field for a member, and value stores it or
// calls object again for a nested record. A type mismatch does not stop the run; the remaining
// fields are still filled, and the first mismatch is kept in firstErr.
struct Decoder {
  std::string firstErr;

  // Builds, for example, "json: cannot unmarshal string into field site.port of type int". For
  // nested records `what` is the key of the direct parent, not the whole path.
  void typeError(std::string_view what, const char* key, std::string found, const char* type) {
    if (!firstErr.empty()) return;
    firstErr = "json: cannot unmarshal " + found + " into field ";
    if (!what.empty()) {
      firstErr += what;
      firstErr += '.';
    }
    firstErr += key;
    firstErr += " of type ";
    firstErr += type;
  }

  template <class Int>
  bool parseInt(std::string_view v, Int& out) {
    // 1.0 and 1e3 are refused although they are whole numbers. A minus sign for an unsigned field
    // and a value out of range fail in from_chars, which then leaves `out` unchanged.
    if (v.find_first_of(".eE") != std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size();
  }

  // Decodes one valid JSON value into the field.
  void value(std::string_view what, const Field& f, std::string_view v) {
    const char* found = kindOfValue(v);
    bool isNull = v[0] == 'n';
    // null empties lists, sets a NullString to null and is kept as text in a RawJson. Strings,
    // numbers, bools and single records keep the value they had.
    if (isNull) {
      if (f.kind == Kind::NullStr) static_cast<NullString*>(f.ptr)->setNull();
      if (f.kind == Kind::Raw) static_cast<RawJson*>(f.ptr)->text = "null";
      if (f.kind == Kind::StringList) static_cast<std::vector<std::string>*>(f.ptr)->clear();
      if (f.kind == Kind::Int64List) static_cast<std::vector<int64_t>*>(f.ptr)->clear();
      if (f.kind == Kind::RecordList) f.clear(f.ptr);
      return;
    }
    switch (f.kind) {
      case Kind::String:
        if (v[0] != '"') return typeError(what, f.key, found, "string");
        *static_cast<std::string*>(f.ptr) = json::parse(v).get<std::string>();
        return;
      case Kind::NullStr:
        if (v[0] != '"') return typeError(what, f.key, found, "NullString");
        static_cast<NullString*>(f.ptr)->set(json::parse(v).get<std::string>());
        return;
      case Kind::Bool:
        if (v[0] != 't' && v[0] != 'f') return typeError(what, f.key, found, "bool");
        *static_cast<bool*>(f.ptr) = v[0] == 't';
        return;
      case Kind::Int:
      case Kind::Int64:
      case Kind::UInt64: {
        if (std::string_view(found) != "number")
          return typeError(what, f.key, found, typeName(f.kind));
        bool ok = false;
        if (f.kind == Kind::Int) ok = parseInt(v, *static_cast<int*>(f.ptr));
        if (f.kind == Kind::Int64) ok = parseInt(v, *static_cast<int64_t*>(f.ptr));
        if (f.kind == Kind::UInt64) ok = parseInt(v, *static_cast<uint64_t*>(f.ptr));
        // The type is right but the value does not fit, so the message quotes the number itself.
        if (!ok) typeError(what, f.key, "number " + std::string(v), typeName(f.kind));
        return;
      }
      case Kind::Double: {
        if (std::string_view(found) != "number") return typeError(what, f.key, found, "float64");
        double d = json::parse(v).get<double>();
        if (!std::isfinite(d)) return typeError(what, f.key, "number " + std::string(v), "float64");
        *static_cast<double*>(f.ptr) = d;
        return;
      }
      case Kind::Raw:
        // Stored exactly as written, inner white space included; appendCompact removes that when
        // the field is encoded.
        static_cast<RawJson*>(f.ptr)->text = std::string(v);
        return;
      case Kind::StringList: {
        if (v[0] != '[') return typeError(what, f.key, found, "[]string");
        auto& list = *static_cast<std::vector<std::string>*>(f.ptr);
        // The new list replaces the old one instead of extending it.
        list.clear();
        for (auto e : elements(v)) {
          // The element is added before it is checked, so null or a mismatch leaves an empty
          // string and later elements keep their positions.
          list.emplace_back();
          if (e[0] == '"')
            list.back() = json::parse(e).get<std::string>();
          else if (e[0] != 'n')
            typeError(what, f.key, kindOfValue(e), "string");
        }
        return;
      }
      case Kind::Int64List: {
        if (v[0] != '[') return typeError(what, f.key, found, "[]int64");
        auto& list = *static_cast<std::vector<int64_t>*>(f.ptr);
        list.clear();
        for (auto e : elements(v)) {
          // As with strings, null or a bad number leaves a 0 in its place.
          list.push_back(0);
          if (e[0] == 'n') continue;
          if (std::string_view(kindOfValue(e)) != "number")
            typeError(what, f.key, kindOfValue(e), "int64");
          else if (!parseInt(e, list.back()))
            typeError(what, f.key, "number " + std::string(e), "int64");
        }
        return;
      }
      case Kind::Record:
        if (v[0] != '{') return typeError(what, f.key, found, "object");
        // f.sub gives the nested record's own field table. Nothing is reset first, so members
        // missing from the text keep their values.
        object(f.key, f.sub(f.ptr), v);
        return;
      case Kind::RecordList: {
        if (v[0] != '[') return typeError(what, f.key, found, "[]object");
        f.clear(f.ptr);
        for (auto e : elements(v)) {
          // The new item is filled before the next append, so its pointer is not used after the
          // list may have grown.
          void* item = f.append(f.ptr);
          if (e[0] == '{')
            object(f.key, f.sub(item), e);
          else if (e[0] != 'n')
            typeError(what, f.key, kindOfValue(e), "object");
        }
        return;
      }
    }
  }

  // Looks for an exact key first and ignores case only if that fails, so with fields `id` and `ID`
  // each key finds its own. Unknown keys are skipped. A repeated key is decoded each time, in text
  // order.
  void object(std::string_view what, const Fields& fields, std::string_view t) {
    for (const auto& m : members(t)) {
      const Field* match = nullptr;
      for (const auto& f : fields)
        if (f.key && m.key == f.key) {
          match = &f;
          break;
        }
      // Comparing lengths first matters because strcasecmp stops at a zero byte, which a decoded
      // key may contain.
      if (!match)
        for (const auto& f : fields)
          if (f.key && m.key.size() == strlen(f.key) && strcasecmp(m.key.c_str(), f.key) == 0) {
            match = &f;
            break;
          }
      if (match) value(what, *match, m.value);
    }
  }
};

// `raw` without insignificant white space and HTML-safe, or false when it is
// not valid JSON.
bool appendCompact(std::string& out, std::string_view raw) {
  // Checked before the first append, so `out` is unchanged on false and the caller can write null
  // instead. Validity also guarantees a character after each backslash, which the loop below reads
  // without a bounds check.
  if (!json::accept(raw)) return false;
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      // An escape is copied as a pair, so `\"` does not switch inString off.
      if (c == '\\') {
        out += c;
        out += raw[++i];
        continue;
      }
      if (c == '"') inString = false;
      if (c == '<')
        out += "\\u003c";
      else if (c == '>')
        out += "\\u003e";
      else if (c == '&')
        out += "\\u0026";
      else
        out += c;
    } else if (!isSpace(c)) {
      if (c == '"') inString = true;
      out += c;
    }
  }
  return true;
}

// Appends one record, calling itself for nested ones. Bad raw JSON is written as null so that the
// output stays well-formed, and the first such field is noted in `err` if the caller passed one.
void encodeInto(std::string& out, const Fields& fields, std::string* err) {
  out += '{';
  bool first = true;
  for (const auto& f : fields) {
    // An entry without a key has no place in the JSON. Since entries can be skipped, the comma
    // depends on `first` and not on the position.
    if (!f.key) continue;
    if (!first) out += ',';
    first = false;
    appendQuoted(out, f.key);
    out += ':';
    switch (f.kind) {
      case Kind::String:
        appendQuoted(out, *static_cast<const std::string*>(f.ptr));
        break;
      case Kind::Bool:
        out += *static_cast<const bool*>(f.ptr) ? "true" : "false";
        break;
      case Kind::Int:
        out += std::to_string(*static_cast<const int*>(f.ptr));
        break;
      case Kind::Int64:
        out += std::to_string(*static_cast<const int64_t*>(f.ptr));
        break;
      case Kind::UInt64:
        out += std::to_string(*static_cast<const uint64_t*>(f.ptr));
        break;
      case Kind::Double:
        out += formatDouble(*static_cast<const double*>(f.ptr));
        break;
      case Kind::NullStr: {
        auto p = static_cast<const NullString*>(f.ptr)->Ptr();
        if (p)
          appendQuoted(out, *p);
        else
          out += "null";
        break;
      }
      case Kind::Raw: {
        const auto& raw = static_cast<const RawJson*>(f.ptr)->text;
        if (raw.empty()) {
          out += "null";
        } else if (!appendCompact(out, raw)) {
          if (err && err->empty())
            *err = std::string("json: invalid raw JSON value in field ") + f.key;
          out += "null";
        }
        break;
      }
      case Kind::StringList:
        out += encodeStrings(*static_cast<const std::vector<std::string>*>(f.ptr));
        break;
      case Kind::Int64List: {
        out += '[';
        const auto& list = *static_cast<const std::vector<int64_t>*>(f.ptr);
        for (size_t i = 0; i < list.size(); ++i) {
          if (i) out += ',';
          out += std::to_string(list[i]);
        }
        out += ']';
        break;
      }
      case Kind::Record:
        encodeInto(out, f.sub(f.ptr), err);
        break;
      case Kind::RecordList: {
        out += '[';
        // The element type is unknown here, so the list is reached through the field's own count,
        // at and sub functions.
        size_t n = f.count(f.ptr);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          encodeInto(out, f.sub(f.at(f.ptr, i)), err);
        }
        out += ']';
        break;
      }
    }
  }
  out += '}';
}

}  // namespace

// Returns the byte length of the UTF-8 character at `i`, or 0 if the bytes there do not form one.
// `i` must be inside `s`.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, the surrogates D800 to DFFF and values above 10FFFF, which have the
  // right bit pattern but are not valid UTF-8.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Writes JSON escapes, not HTML entities, so encoded JSON passed through here still decodes to the
// same values.
std::string htmlSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Stricter than a list field in Decoder: the first element that does not fit ends the call with an
// error. null gives an empty list, and a null element gives 0.
Result<std::vector<int64_t>> decodeInt64List(std::string_view text) {
  try {
    // accept only answers yes or no; the second parse is there to throw the exception that carries
    // the message.
    if (!json::accept(text)) json ignored = json::parse(text);
  } catch (const std::exception& e) {
    return fail(parseMessage(e));
  }
  std::vector<int64_t> list;
  std::string_view v = text.substr(skipSpace(text, 0));
  if (v[0] == 'n') return list;
  if (v[0] != '[')
    return fail(std::string("json: cannot unmarshal ") + kindOfValue(v) +
                " into value of type []int64");
  Decoder d;
  for (auto e : elements(v)) {
    list.push_back(0);
    if (e[0] == 'n') continue;
    if (std::string_view(kindOfValue(e)) != "number")
      return fail(std::string("json: cannot unmarshal ") + kindOfValue(e) +
                  " into value of type int64");
    if (!d.parseInt(e, list.back()))
      return fail("json: cannot unmarshal number " + std::string(e) + " into value of type int64");
  }
  return list;
}

// Syntax errors are found before a field is touched. A type mismatch is reported after the walk,
// so the fields that did fit have already been changed by then.
Status decodeFields(std::string_view text, const Fields& fields, std::string_view what) {
  try {
    if (!json::accept(text)) {
      // Parse again only to get the parser's message.
      json ignored = json::parse(text);
    }
  } catch (const std::exception& e) {
    return fail(parseMessage(e));
  }
  size_t i = skipSpace(text, 0);
  char c = text[i];
  // A top-level null counts as success and leaves the fields as they were.
  if (c == 'n') return {};
  if (c != '{') {
    return fail(std::string("json: cannot unmarshal ") + kindOfValue(text.substr(i)) + " into " +
                (what.empty() ? std::string("record") : std::string(what)) + " of type object");
  }
  Decoder d;
  try {
    d.object(what, fields, text);
  } catch (const std::exception& e) {
    return fail(parseMessage(e));
  }
  if (!d.firstErr.empty()) return fail(d.firstErr);
  return {};
}

// Passes no error slot, so invalid raw JSON silently becomes null; marshalFields is the variant
// that reports it.
std::string encodeFields(const Fields& fields) {
  std::string out;
  encodeInto(out, fields, nullptr);
  return out;
}

Result<std::string> marshalFields(const Fields& fields) {
  std::string out, err;
  encodeInto(out, fields, &err);
  if (!err.empty()) return fail(err);
  return out;
}

namespace {
// Marks the ASCII bytes that can be copied unescaped. Bytes from 0x80 are not plain, which sends
// them to the UTF-8 check in appendQuoted.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
}  // namespace

// Returns the position of the first byte from `i` on that needs a closer look, or s.size(). The
// vector loop and the table must agree on what is plain, otherwise the result would depend on the
// alignment of the text to blocks of sixteen.
size_t plainRun(std::string_view s, size_t i) {
  const size_t n = s.size();
#ifdef __SSE2__
  // Long texts (certificates, rule scripts, whole lists) are mostly plain:
  // sixteen bytes are tested at a time.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: bytes from 0x80 are negative, so below the space as well.
    __m128i bad = _mm_cmplt_epi8(v, space);
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, amp));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first special byte: a
    // quote at offset 5 gives i + 5. The test for zero is needed because __builtin_ctz is
    // undefined for 0.
    if (const int mask = _mm_movemask_epi8(bad))
      return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  // Handles the last bytes, fewer than sixteen, or the whole text when SSE2 is not available.
  while (i < n && kPlain[static_cast<unsigned char>(s[i])])
    ++i;
  return i;
}

// Appends `s` as a JSON string. `s` must not point into `out`, since the reserve may move that
// buffer.
void appendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Long runs of plain text are the common case: copy them whole.
    size_t run = plainRun(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(s, i);
      // An invalid byte is replaced by the escape for U+FFFD, one per byte, and the scan resumes
      // at the next byte; the output is therefore valid UTF-8 for whatever input.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // Other control characters and < > &, as \u00XX.
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    // Reached just by the one-byte escapes; the UTF-8 branch has already moved `i` itself.
    ++i;
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string encodeStrings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendQuoted(out, list[i]);
  }
  out += ']';
  return out;
}

std::string formatDouble(double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  // Plain decimals are used from 1e-6 up to, but not including, 1e21, and exponents outside that
  // range. Zero is excluded so that it prints as 0.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision to_chars writes the shortest digits that read back as the same double, so
  // 0.1 stays 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Exponents are written without a leading zero: 1e-7, not 1e-07.
  if (sci) {
    size_t n = s.size();
    // For 1e-07 the last four characters are e-07, and erasing the third of them gives 1e-7. 1e-10
    // and 1e+21 do not match and stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Values are stored already encoded, so str() just joins them. Setting a key again replaces its
// value.
MapObject& MapObject::set(std::string key, std::string_view text) {
  members_[std::move(key)] = quote(text);
  return *this;
}
MapObject& MapObject::set(std::string key, int64_t n) {
  members_[std::move(key)] = std::to_string(n);
  return *this;
}
MapObject& MapObject::set(std::string key, bool b) {
  members_[std::move(key)] = b ? "true" : "false";
  return *this;
}
// The text goes into the output unchecked, so it must be one complete JSON value.
MapObject& MapObject::setRaw(std::string key, std::string encoded) {
  members_[std::move(key)] = std::move(encoded);
  return *this;
}

std::string MapObject::str() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members_) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

bool valid(std::string_view text) {
  return json::accept(text);
}

// Returns copies, so the result may outlive `text`. Repeated keys are all kept in text order,
// values stay encoded, and null gives an empty list.
Result<std::vector<Member>> objectMembers(std::string_view text) {
  try {
    if (!json::accept(text)) json ignored = json::parse(text);
    size_t i = skipSpace(text, 0);
    if (text[i] == 'n') return std::vector<Member>{};
    if (text[i] != '{')
      return fail(std::string("json: cannot unmarshal ") + kindOfValue(text.substr(i)) +
                  " into value of type object");
    std::vector<Member> out;
    for (auto& m : members(text))
      out.push_back({std::move(m.key), std::string(m.value)});
    return out;
  } catch (const std::exception& e) {
    return fail(parseMessage(e));
  }
}

Result<std::string> stringOf(std::string_view raw) {
  size_t i = skipSpace(raw, 0);
  // Tested before parsing so that another type gets a message naming it; text after the closing
  // quote is left for the parser to refuse.
  if (i >= raw.size() || raw[i] != '"')
    return fail(std::string("json: cannot unmarshal ") + kindOfValue(raw.substr(i)) +
                " into value of type string");
  try {
    return json::parse(raw).get<std::string>();
  } catch (const std::exception& e) {
    return fail(parseMessage(e));
  }
}

}  // namespace json

namespace {
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

// Works on the text without parsing it: `"userId":1` becomes `"user_id":1`, while values and
// spacing are copied unchanged.
std::string JsonSnakeCase(std::string_view t) {
  std::string out;
  out.reserve(t.size() + t.size() / 8);
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '"') {
      // Only a quote can start a key: copy up to the next one in one piece.
      size_t q = t.find('"', i);
      if (q == std::string_view::npos) q = t.size();
      out.append(t.data() + i, q - i);
      i = q;
      continue;
    }
    {
      size_t j = i + 1;
      while (j < t.size() && isWord(t[j]))
        ++j;
      // A key is a quote, at least one word character, a quote and a colon directly after it.
      // Quotes inside a string value are escaped, so `\"ab\":` has a backslash before the second
      // quote and does not match.
      if (j > i + 1 && j + 1 < t.size() && t[j] == '"' && t[j + 1] == ':') {
        // A key: split word-capital pairs, then lower-case the whole match.
        std::string_view m = t.substr(i, j + 2 - i);
        std::string key;
        for (size_t k = 0; k < m.size(); ++k) {
          // The pair is consumed whole, so its capital is not the left half of the next pair:
          // userID becomes user_id, but siteURL becomes site_ur_l. A leading capital gets no
          // underscore, because the quote before it is not a word character.
          if (k + 1 < m.size() && isWord(m[k]) && m[k + 1] >= 'A' && m[k + 1] <= 'Z') {
            key += m[k];
            key += '_';
            key += m[k + 1];
            ++k;
          } else {
            key += m[k];
          }
        }
        for (char& c : key)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += key;
        i = j + 2;
        continue;
      }
    }
    // Not a key: just the quote is copied, and the scan goes on right after it.
    out += t[i++];
  }
  return out;
}

}  // namespace zelta
