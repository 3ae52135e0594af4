#include "core/log.h"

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
  std::fflush(nullptr);
  _exit(status);
}

std::string quote(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelta::log
