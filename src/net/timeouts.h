#pragma once
// The tally of connections the server closed after a time-out. Slow or silent
// clients are what an attack sends by the thousand, so each one is counted
// rather than logged, and the counts reach the log at most once a minute.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zelta::net {

enum class TimeoutKind { kHandshake, kHeader, kBody, kIdle, kSend };

class TimeoutLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `write` receives each report line; `interval` is the least time between two.
  explicit TimeoutLog(std::function<void(std::string_view)> write,
                      Clock::duration interval = std::chrono::minutes(1));

  // Counts one closed connection; reports at once if the last report is at
  // least an interval old.
  void count(TimeoutKind kind, Clock::time_point now = Clock::now());
  // Reports what was counted since the last report, if anything and if the
  // interval has passed (called by a periodic timer).
  void flush(Clock::time_point now = Clock::now());

 private:
  void reportLocked(Clock::time_point now);

  std::function<void(std::string_view)> write_;
  Clock::duration interval_;
  std::mutex mu_;
  std::array<std::uint64_t, 5> counts_{};
  bool reported_ = false;
  Clock::time_point last_{};
};

}  // namespace zelta::net
