#pragma once
// Traffic figures per local calendar day: visits and distinct client
// addresses, counted on every request from every I/O thread without a lock,
// and the writer that keeps this node's row of waf_stats up to date.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace zelta::engine {

// Distinct values of a stream of 64-bit hashes in fixed memory: exact while
// few (up to kExactLimit), then a HyperLogLog estimate with linear counting
// for small cardinalities (about 0.8 % standard error). Adding is lock-free.
class DistinctCounter {
 public:
  static constexpr int kPrecision = 14;
  static constexpr std::size_t kRegisters = std::size_t{1} << kPrecision;
  static constexpr std::size_t kExactSlots = 1024;
  static constexpr std::size_t kExactLimit = kExactSlots / 2;

  DistinctCounter();
  void add(uint64_t hash);
  uint64_t estimate() const;
  void reset();

 private:
  std::atomic<uint8_t> registers_[kRegisters];
  std::atomic<uint64_t> exact_[kExactSlots];
  std::atomic<uint32_t> exactCount_{0};
  std::atomic<bool> overflow_{false};
};

class TrafficCounters {
 public:
  using Clock = std::function<std::time_t()>;

  struct DayFigures {
    std::string day;  // YYYY-MM-DD, local
    uint64_t visits = 0;
    uint64_t clients = 0;
    // The day ended and its figures are handed over for the last time.
    bool final = false;
  };

  // A null clock reads the system's wall clock. Days follow the process's
  // time zone.
  explicit TrafficCounters(Clock clock = nullptr);
  ~TrafficCounters();
  TrafficCounters(const TrafficCounters&) = delete;
  TrafficCounters& operator=(const TrafficCounters&) = delete;

  // One request from `clientAddr`, counted for the current local day.
  void hit(std::string_view clientAddr);

  // The figures of every day held, oldest first: days that ended since the
  // last call (final, given once), then yesterday and today while they are
  // held. The figures count from this process's start.
  std::vector<DayFigures> collect();

  std::time_t now() const;

 private:
  struct Day;
  void roll(std::time_t now);
  void rollLocked(std::time_t now);

  Clock clock_;
  std::unique_ptr<Day> days_[2];
  std::atomic<Day*> current_{nullptr};
  std::atomic<std::time_t> dayEnd_{0};
  std::mutex mu_;  // day changes and collect
  std::vector<DayFigures> finished_;
};

// Writes this node's figures into waf_stats every interval, one row per node
// and day (column host = the node name), updated in place. After a restart
// on the same day the counts continue from the row's stored values; the
// stored clients plus the clients seen since is an upper bound, since a
// client seen both before and after the restart is counted twice. With the
// database away the figures keep accumulating in memory and are written
// when it is back; hit() never waits on any of this.
class StatsWriter {
 public:
  // Time-outs the connection text leaves open are set to a few seconds.
  StatsWriter(db::Dsn dsn, std::string nodeName, TrafficCounters& counters,
              std::chrono::milliseconds interval);
  ~StatsWriter();  // stop()
  StatsWriter(const StatsWriter&) = delete;
  StatsWriter& operator=(const StatsWriter&) = delete;

  // Starts the thread; fails when started twice.
  Status start();
  // Writes one last time and ends the thread. Idempotent.
  void stop();
  // One round now, on the caller's thread: every day whose figures changed
  // since they were last written.
  Status writeNow();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zelta::engine
