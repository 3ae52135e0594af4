/*
 * Keeps the rate-limited tally of timed-out connections and reads the time-out settings from the
 * environment. Closures add to per-kind counters under a mutex; a report line goes out when the
 * interval allows, and resets them.
 */
#include "net/timeouts.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "net/server.h"

namespace zelta::net {

TimeoutLog::TimeoutLog(std::function<void(std::string_view)> write, Clock::duration interval)
    : write_(std::move(write)), interval_(interval) {}

void TimeoutLog::count(TimeoutKind kind, Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++counts_[static_cast<std::size_t>(kind)];
  // The first closure is reported at once. With a one-minute interval, closures at 0, 10 and 70
  // seconds give a line for one, nothing, then a line for two.
  if (!reported_ || now - last_ >= interval_) reportLocked(now);
}

void TimeoutLog::flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  for (auto n : counts_)
    total += n;
  if (total > 0 && (!reported_ || now - last_ >= interval_)) reportLocked(now);
}

// The caller must hold `mu_`. The writer runs under that lock, so it must not call back into
// count() or flush(). The counters are read by position, in the order of TimeoutKind.
void TimeoutLog::reportLocked(Clock::time_point now) {
  std::uint64_t total = 0;
  for (auto n : counts_)
    total += n;
  std::string text = fmt::format(
      "http: {} connection(s) closed after a time-out (handshake {}, header {}, body {}, idle {}, "
      "send {})",
      total, counts_[0], counts_[1], counts_[2], counts_[3], counts_[4]);
  counts_ = {};
  reported_ = true;
  last_ = now;
  write_(text);
}

std::vector<std::string> applyTimeoutEnvironment(
    Timeouts& t, const std::function<const char*(const char*)>& get) {
  std::vector<std::string> complaints;
  auto number = [&](const char* name, auto apply) {
    const char* v = get(name);
    if (!v || !*v) return;
    char* end = nullptr;
    // strtod signals overflow through errno and does not reset it on success.
    errno = 0;
    double d = std::strtod(v, &end);
    // The whole text must be a number: "2.5" is taken, "10s" is refused for what follows the
    // digits. The upper limit is 1e9.
    if (errno != 0 || end == v || *end != '\0' || !std::isfinite(d) || d <= 0 || d > 1e9) {
      complaints.push_back(
          fmt::format("http: ignoring {}={:?}: not a positive number", name, std::string_view(v)));
      return;
    }
    apply(d);
  };
  using S = Timeouts::Seconds;
  number("ZELTA_HTTP_HANDSHAKE_TIMEOUT", [&](double d) { t.handshake = S(d); });
  number("ZELTA_HTTP_HEADER_TIMEOUT", [&](double d) { t.header = S(d); });
  number("ZELTA_HTTP_BODY_TIMEOUT", [&](double d) { t.bodyWindow = S(d); });
  number("ZELTA_HTTP_BODY_MIN_RATE", [&](double d) { t.bodyMinRate = d; });
  number("ZELTA_HTTP_IDLE_TIMEOUT", [&](double d) { t.idle = S(d); });
  number("ZELTA_HTTP_SEND_TIMEOUT", [&](double d) { t.send = S(d); });
  return complaints;
}

}  // namespace zelta::net
