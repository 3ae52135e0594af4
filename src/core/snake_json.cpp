#include "core/snake_json.h"

#include <array>

namespace zelta::json {
namespace {

constexpr int kMaxDepth = 256;
constexpr size_t kMaxNumber = 300;

// Bytes copied as they stand inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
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
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

class Writer {
 public:
  Writer(std::string& out, std::string_view t) : out_(out), t_(t) {}

  bool run() {
    enum { kValue, kFirstValue, kFirstKey, kKey, kColon, kAfter } state = kValue;
    const size_t n = t_.size();
    for (;;) {
      while (i_ < n && isSpace(t_[i_]))
        ++i_;
      if (i_ == n) break;
      const char c = t_[i_];
      switch (state) {
        case kFirstValue:
          if (c == ']') {
            close(c);
            state = kAfter;
            continue;
          }
          [[fallthrough]];
        case kValue:
          if (c == '{' || c == '[') {
            if (depth_ == kMaxDepth) return false;
            stack_[depth_++] = c;
            out_ += c;
            ++i_;
            state = c == '{' ? kFirstKey : kFirstValue;
            continue;
          }
          if (!(c == '"' ? string(false) : scalar())) return false;
          state = kAfter;
          continue;
        case kFirstKey:
          if (c == '}') {
            close(c);
            state = kAfter;
            continue;
          }
          [[fallthrough]];
        case kKey:
          if (c != '"' || !string(true)) return false;
          state = kColon;
          continue;
        case kColon:
          if (c != ':') return false;
          out_ += ':';
          ++i_;
          state = kValue;
          continue;
        case kAfter:
          if (depth_ == 0) return false;  // text after the value
          if (c == ',') {
            out_ += ',';
            ++i_;
            state = stack_[depth_ - 1] == '{' ? kKey : kValue;
            continue;
          }
          if (c != (stack_[depth_ - 1] == '{' ? '}' : ']')) return false;
          close(c);
          continue;
      }
    }
    return state == kAfter && depth_ == 0;
  }

 private:
  void close(char c) {
    out_ += c;
    --depth_;
    ++i_;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    out_ += word;
    i_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool scalar() {
    const char c = t_[i_];
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    const size_t start = i_, n = t_.size();
    if (t_[i_] == '-') ++i_;
    if (i_ < n && t_[i_] == '0') {
      ++i_;
    } else if (i_ < n && t_[i_] >= '1' && t_[i_] <= '9') {
      while (i_ < n && digit(t_[i_]))
        ++i_;
    } else {
      return false;
    }
    if (i_ < n && t_[i_] == '.') {
      ++i_;
      if (i_ >= n || !digit(t_[i_])) return false;
      while (i_ < n && digit(t_[i_]))
        ++i_;
    }
    // Exponents may overflow to a value the reader refuses; the general
    // writer decides those.
    if (i_ < n && (t_[i_] == 'e' || t_[i_] == 'E')) return false;
    if (i_ - start > kMaxNumber) return false;
    out_.append(t_.data() + start, i_ - start);
    return true;
  }

  // The string at i_ (its opening quote); a key also gets the snake-case
  // rewrite.
  bool string(bool key) {
    const size_t n = t_.size();
    const size_t open = out_.size();
    size_t lastQuote = open;  // in out_: the last quote character so far
    out_ += '"';
    ++i_;
    for (;;) {
      size_t run = i_;
      while (run < n && kPlain[static_cast<unsigned char>(t_[run])])
        ++run;
      out_.append(t_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= n) return false;
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        if (i_ + 1 >= n) return false;
        const char e = t_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > n) return false;
          int v = 0;
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            int h = hexValue(t_[k]);
            if (h < 0) return false;
            v = v * 16 + h;
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;
          out_.append(t_.data() + i_, 6);
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't')
          return false;
        out_ += '\\';
        out_ += e;
        if (e == '"') lastQuote = out_.size() - 1;
        i_ += 2;
        continue;
      }
      if (c < 0x20) return false;
      if (c == '<') {
        out_ += "\\u003c";
      } else if (c == '>') {
        out_ += "\\u003e";
      } else if (c == '&') {
        out_ += "\\u0026";
      } else {
        size_t len = utf8Length(t_, i_);
        if (len == 0) return false;
        out_.append(t_.data() + i_, len);
        i_ += len;
        continue;
      }
      ++i_;
    }
    if (key) snakeKey(lastQuote + 1);
    out_ += '"';
    return true;
  }

  // The answer-wide rewrite matches a quote, word characters, a quote and a
  // colon: only the word characters after the key's last quote character
  // (its opening one, or an escaped one inside it) can match.
  void snakeKey(size_t from) {
    const size_t end = out_.size();
    if (from == end) return;
    bool upper = false;
    for (size_t k = from; k < end; ++k) {
      if (!isWord(out_[k])) return;
      upper = upper || isUpper(out_[k]);
    }
    if (!upper) return;
    std::string seg;
    seg.reserve(2 * (end - from));
    for (size_t k = from; k < end; ++k) {
      if (k + 1 < end && isUpper(out_[k + 1])) {
        seg += out_[k];
        seg += '_';
        seg += out_[k + 1];
        ++k;
      } else {
        seg += out_[k];
      }
    }
    for (char& ch : seg)
      if (isUpper(ch)) ch = static_cast<char>(ch - 'A' + 'a');
    out_.resize(from);
    out_ += seg;
  }

  std::string& out_;
  std::string_view t_;
  size_t i_ = 0;
  int depth_ = 0;
  char stack_[kMaxDepth];
};

}  // namespace

bool appendSnakeValue(std::string& out, std::string_view raw) {
  const size_t start = out.size();
  if (Writer(out, raw).run()) return true;
  out.resize(start);
  return false;
}

}  // namespace zelta::json
