/*
 * Turns a level and a message into one key=value line on standard output. The three public loggers
 * go through write, which takes the current time, has formatLine build the text and flushes at
 * once; fatal then ends the process.
 */
#include "tessel/tlog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/log.h"

namespace zelta::tessel::tlog {

namespace {

bool needsQuote(std::string_view s) {
  // An empty message is quoted too, so msg= always has a visible value; a space, a quote, '=' or a
  // byte outside ASCII also forces quotes.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string value(std::string_view s) {
  return needsQuote(s) ? zelta::log::quote(s) : std::string(s);
}

void write(std::string_view level, std::string_view msg) {
  std::string line = formatLine(std::time(nullptr), level, msg);
  line += '\n';
  // One write per line so that lines of concurrent requests never interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string formatLine(long long time, std::string_view level, std::string_view msg) {
  std::time_t t = std::time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char z[32];
    // The sign is taken off before dividing: an offset of -12600 gives a = 12600, so 3 hours and
    // 30 minutes, printed as -03:30.
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    zone = z;
  }
  return "time=\"" + std::string(stamp) + zone + "\" level=" + std::string(level) +
         " msg=" + value(msg);
}

void info(std::string_view msg) {
  write("info", msg);
}
void error(std::string_view msg) {
  write("error", msg);
}

void fatal(std::string_view msg) {
  write("fatal", msg);
  zelta::log::exitNow(1);
}

}  // namespace zelta::tessel::tlog
