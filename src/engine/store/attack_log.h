#pragma once
// Attack records on their way to `waf_logs`. The request path only queues a
// record; a thread of its own locates the address and writes the queue in
// batches, so traffic never waits on the database. While the database is away
// the queue holds; beyond its bound the newest records are dropped and counted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/result.h"

namespace zelta::engine {

struct AttackRecord {
  int64_t uid = 0;  // the site owner's
  std::string ip, host, url, data;
  int64_t ruleId = 0;
  std::chrono::system_clock::time_point at;
};

struct AttackLocation {
  std::string country, province, city;
  double latitude = 0, longitude = 0;
};

class AttackLog {
 public:
  using Locate = std::function<AttackLocation(std::string_view ip)>;
  // `flushEvery`: the longest a record waits when the database is there.
  AttackLog(db::Dsn dsn, std::size_t capacity, Locate locate,
            std::chrono::milliseconds flushEvery = std::chrono::milliseconds(300));
  ~AttackLog();
  AttackLog(const AttackLog&) = delete;
  AttackLog& operator=(const AttackLog&) = delete;

  void start();
  // Never blocks on the database; false when the record was dropped.
  bool add(AttackRecord r);
  // Writes what is queued (for tests and the shutdown), waiting up to `wait`.
  bool flush(std::chrono::milliseconds wait);
  void stop();

  uint64_t written() const;
  uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zelta::engine
