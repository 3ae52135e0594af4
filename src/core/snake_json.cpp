/*
 * Copies JSON text into a caller-sized buffer while checking it, and writes quoted strings the
 * same way. Writer walks the value as a small state machine with a stack of open brackets in place
 * of recursion; its helpers move the read index and the write pointer together. writeSnakeValue
 * runs it on a raw buffer, and appendSnakeValue adds the growing and trimming of a string. No
 * write checks for room, so the output must stay within six bytes for each input byte, plus the
 * two quotes in writeQuoted.
 */
#include "core/snake_json.h"

#include <cstring>

#include "core/json.h"

namespace zelta::json {
namespace {

constexpr int kMaxDepth = 256;
constexpr size_t kMaxNumber = 300;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid multi-byte UTF-8 sequence at `s[i]`, or 0 (ASCII too).
size_t multiByteLength(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? 0 : utf8Length(s, i);
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

class Writer {
 public:
  Writer(char* p, std::string_view t) : p_(p), t_(t) {}

  char* run() {
    enum { kValue, kFirstValue, kFirstKey, kKey, kColon, kAfter } state = kValue;
    const size_t n = t_.size();
    for (;;) {
      while (i_ < n && isSpace(t_[i_]))
        ++i_;
      if (i_ == n) break;
      const char c = t_[i_];
      switch (state) {
        // An immediate ']' is accepted here, straight after '['. After a comma the state is kValue
        // instead, so [1,] is refused while [] passes.
        case kFirstValue:
          if (c == ']') {
            close(c);
            state = kAfter;
            continue;
          }
          [[fallthrough]];
        case kValue:
          if (c == '{' || c == '[') {
            // Keeps the push below inside stack_, whose size is the same constant.
            if (depth_ == kMaxDepth) return nullptr;
            stack_[depth_++] = c;
            *p_++ = c;
            ++i_;
            state = c == '{' ? kFirstKey : kFirstValue;
            continue;
          }
          if (!(c == '"' ? string(false) : scalar())) return nullptr;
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
          if (c != '"' || !string(true)) return nullptr;
          state = kColon;
          continue;
        case kColon:
          if (c != ':') return nullptr;
          *p_++ = ':';
          ++i_;
          state = kValue;
          continue;
        case kAfter:
          if (depth_ == 0) return nullptr;  // text after the value
          if (c == ',') {
            *p_++ = ',';
            ++i_;
            // The innermost open bracket decides what a comma leads to. In an object it must be a
            // key, so {"a":1,} fails on the '}'.
            state = stack_[depth_ - 1] == '{' ? kKey : kValue;
            continue;
          }
          if (c != (stack_[depth_ - 1] == '{' ? '}' : ']')) return nullptr;
          close(c);
          continue;
      }
    }
    // Input that ends early, such as [1 or an empty text, stops in another state or with a bracket
    // open and is refused. Bytes already written stay in the buffer, and the null result tells the
    // caller to drop them.
    return state == kAfter && depth_ == 0 ? p_ : nullptr;
  }

 private:
  void close(char c) {
    *p_++ = c;
    --depth_;
    ++i_;
  }

  bool literal(std::string_view word) {
    // What follows the word is not looked at here: for truex the word is copied and run then
    // refuses the x in kAfter.
    if (t_.substr(i_, word.size()) != word) return false;
    p_ = put(p_, word);
    i_ += word.size();
    return true;
  }

  bool scalar() {
    const char c = t_[i_];
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    const size_t start = i_, n = t_.size();
    if (t_[i_] == '-') ++i_;
    // A leading zero ends the integer part, so in 01 the scalar is 0 and run refuses the 1 that
    // follows.
    if (i_ < n && t_[i_] == '0') {
      ++i_;
    } else if (i_ < n && t_[i_] >= '1' && t_[i_] <= '9') {
      while (i_ < n && isDigit(t_[i_]))
        ++i_;
    } else {
      return false;
    }
    if (i_ < n && t_[i_] == '.') {
      ++i_;
      if (i_ >= n || !isDigit(t_[i_])) return false;
      while (i_ < n && isDigit(t_[i_]))
        ++i_;
    }
    // An exponent may take the value beyond what the reader accepts; the
    // general writer decides those.
    if (i_ < n && (t_[i_] == 'e' || t_[i_] == 'E')) return false;
    // Checked before anything is copied; the length includes the sign and the point.
    if (i_ - start > kMaxNumber) return false;
    p_ = put(p_, t_.substr(start, i_ - start));
    return true;
  }

  // The string at i_ (its opening quote); a key also gets the snake-case
  // rewrite.
  bool string(bool key) {
    const size_t n = t_.size();
    char* lastQuote = p_;  // the last quote character written for it
    *p_++ = '"';
    ++i_;
    for (;;) {
      size_t run = plainRun(t_, i_);
      p_ = put(p_, t_.substr(i_, run - i_));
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
          // The whole escape, a backslash, u and four hex digits, must lie inside the text before
          // its digits are read.
          if (i_ + 6 > n) return false;
          int v = 0;
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            int h = hexValue(t_[k]);
            if (h < 0) return false;
            v = v * 16 + h;
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;
          // Copied as written, not decoded. In a key its backslash is no word character, so
          // snakeKey leaves a key alone when such an escape follows its last quote.
          p_ = put(p_, t_.substr(i_, 6));
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't')
          return false;
        *p_++ = '\\';
        // Taken after the backslash is written, so it points at the quote itself. In the key a\"bC
        // the rewrite then starts at bC and gives a\"b_c.
        if (e == '"') lastQuote = p_;
        *p_++ = e;
        i_ += 2;
        continue;
      }
      if (c < 0x20) return false;
      if (c == '<') {
        p_ = put(p_, "\\u003c");
      } else if (c == '>') {
        p_ = put(p_, "\\u003e");
      } else if (c == '&') {
        p_ = put(p_, "\\u0026");
      } else {
        size_t len = multiByteLength(t_, i_);
        // Malformed UTF-8 is refused here, whereas writeQuoted replaces it.
        if (len == 0) return false;
        p_ = put(p_, t_.substr(i_, len));
        i_ += len;
        continue;
      }
      ++i_;
    }
    if (key) snakeKey(lastQuote + 1);
    *p_++ = '"';
    return true;
  }

  // The answer-wide rewrite matches a quote, word characters, a quote and a
  // colon: only the word characters after the key's last quote character
  // (its opening one, or an escaped one inside it) can match.
  void snakeKey(char* from) {
    char* end = p_;
    if (from == end) return;
    bool upper = false;
    for (char* k = from; k < end; ++k) {
      if (!isWord(*k)) return;
      upper = upper || isUpper(*k);
    }
    if (!upper) return;
    auto lower = [](char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
    // Two characters can become three, so the write position can overtake the read position;
    // reading from a copy keeps the source intact.
    std::string seg(from, end);
    char* w = from;
    for (size_t k = 0; k < seg.size(); ++k) {
      // Characters are taken in pairs when the second is a capital, and that capital is not tested
      // again as the first of another pair. userID gives user_id, and HTTPServer gives
      // h_tt_pserver.
      if (k + 1 < seg.size() && isUpper(seg[k + 1])) {
        *w++ = lower(seg[k]);
        *w++ = '_';
        ++k;
      }
      *w++ = lower(seg[k]);
    }
    p_ = w;
  }

  char* p_;
  std::string_view t_;
  size_t i_ = 0;
  int depth_ = 0;
  char stack_[kMaxDepth];
};

}  // namespace

char* writeSnakeValue(char* p, std::string_view raw) {
  return Writer(p, raw).run();
}

bool appendSnakeValue(std::string& out, std::string_view raw) {
  const size_t start = out.size();
  // Grows to the worst case first because the writer works through a bare pointer; the second
  // resize cuts back to what was written, or to the old length on failure.
  out.resize(start + snakeValueBound(raw.size()));
  char* end = writeSnakeValue(out.data() + start, raw);
  out.resize(end ? static_cast<size_t>(end - out.data()) : start);
  return end != nullptr;
}

char* writeQuoted(char* p, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  *p++ = '"';
  for (size_t i = 0; i < s.size();) {
    size_t run = plainRun(s, i);
    if (run > i) {
      p = put(p, s.substr(i, run - i));
      i = run;
      // The run may reach the end of the text, and s[i] below must not be read then.
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = multiByteLength(s, i);
      if (n == 0) {
        // One bad byte becomes one six-character escape and the scan resumes at the next byte,
        // which is still within quotedBound.
        p = put(p, "\\ufffd");
        ++i;
      } else {
        p = put(p, s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        p = put(p, "\\\"");
        break;
      case '\\':
        p = put(p, "\\\\");
        break;
      case '\n':
        p = put(p, "\\n");
        break;
      case '\r':
        p = put(p, "\\r");
        break;
      case '\t':
        p = put(p, "\\t");
        break;
      default: {
        // Other control characters and < > &, as \u00XX.
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        p = put(p, std::string_view(esc, 6));
      }
    }
    ++i;
  }
  *p++ = '"';
  return p;
}

}  // namespace zelta::json
