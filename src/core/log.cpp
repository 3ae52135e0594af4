/*
 * Builds a timestamped line in memory and sends it to standard error. The fatal path uses the same
 * writer before ending the process, so its message is out first. Quoting stands apart, escaping
 * text one decoded character at a time and returning it.
 */
#include "core/log.h"

#include "core/unicode.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace zelta::log {

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix;
  out.append(text);
  // Text that already ends in a newline gets no second one; empty text still yields a line holding
  // just the timestamp.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // One write per line keeps lines of concurrent threads whole.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void fatalLine(std::string_view text) {
  line(text);
  exitNow(1);
}

void exitNow(int status) {
  // `_exit` skips the stdio flush, so buffered output of every open stream would be lost without
  // this.
  std::fflush(nullptr);
  _exit(status);
}

std::string quote(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    int width = 1;
    char32_t r = unicode::decode(text, i, &width);
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Width tells the cases apart: a genuine U+FFFD in the text takes three bytes, so it is not
    // escaped as a bad byte.
    if (width == 1 && r == unicode::kReplacement) {
      // A byte that is not valid UTF-8.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (unicode::isPrint(r)) {
      out.append(text.substr(i, width));
    } else {
      switch (r) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            int digits = r < 0x10000 ? 4 : 8;
            out += digits == 4 ? "\\u" : "\\U";
            for (int k = digits - 1; k >= 0; --k)
              out += hex[(r >> (4 * k)) & 15];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace zelta::log
