/*
 * Counts visits and distinct client addresses per local day in memory and writes the totals to
 * waf_stats. hit updates atomics in the current one of two day slots and takes the mutex only when
 * the day ends; the slot left behind stays readable for one more day. collect hands out running
 * totals, not increases, and the last figures of a finished day only once, so the writer keeps
 * days in its own map until they are stored. Its thread does this every interval and once more on
 * stop; writeNow runs the same round on the caller's thread.
 */
#include "engine/stats/traffic.h"

#include <fmt/core.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include "core/log.h"
#include "engine/store/config_rows.h"

namespace zelta::engine {

namespace {

constexpr unsigned kShards = 64;

// Each thread takes one shard for good, so threads rarely share a counter's
// cache line.
unsigned shardIndex() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

// The hash of an address, its bits mixed well enough for the estimator.
uint64_t hashAddress(std::string_view addr) {
  // Both ends of the result matter: DistinctCounter takes its register from the top bits and its
  // exact slot from lower ones, so the bits are spread both ways.
  uint64_t h = std::hash<std::string_view>{}(addr);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

std::string localDay(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string localMoment(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// ---- distinct clients ------------------------------------------------------

DistinctCounter::DistinctCounter() {
  reset();
}

// Feeds two structures at once: registers for an estimate, and a small exact set. The registers
// are updated from the first address on, so they are complete when the exact set overflows.
void DistinctCounter::add(uint64_t hash) {
  size_t index = static_cast<size_t>(hash >> (64 - kPrecision));
  // The rank of the first set bit in what the index left; the guard bit
  // bounds it when every one of those bits is zero.
  uint64_t rest = (hash << kPrecision) | (uint64_t{1} << (kPrecision - 1));
  // Remaining bits that start 001 give rank 3; if all are zero, the guard bit caps the rank at 65
  // - kPrecision.
  auto rank = static_cast<uint8_t>(std::countl_zero(rest) + 1);
  auto& reg = registers_[index];
  uint8_t have = reg.load(std::memory_order_relaxed);
  // A failed exchange reloads have, so the loop ends once another thread has stored an equal or
  // higher rank.
  while (rank > have && !reg.compare_exchange_weak(have, rank, std::memory_order_relaxed)) {
  }

  if (overflow_.load(std::memory_order_relaxed)) return;
  uint64_t key = hash ? hash : 1;  // 0 marks a free slot
  size_t slot = static_cast<size_t>(key >> 7) & (kExactSlots - 1);
  for (size_t probe = 0; probe < kExactSlots; ++probe, slot = (slot + 1) & (kExactSlots - 1)) {
    uint64_t seen = exact_[slot].load(std::memory_order_relaxed);
    if (seen == key) return;
    if (seen != 0) continue;
    // On failure seen receives the value that won the slot, which the check below compares; a
    // different address there sends the probe on to the next slot.
    if (exact_[slot].compare_exchange_strong(seen, key, std::memory_order_relaxed)) {
      // The address that takes the count to kExactLimit + 1 sets the flag; from then on new
      // addresses skip the set and estimate uses the registers.
      if (exactCount_.fetch_add(1, std::memory_order_relaxed) + 1 > kExactLimit)
        overflow_.store(true, std::memory_order_relaxed);
      return;
    }
    if (seen == key) return;  // another thread put the same value here
  }
  overflow_.store(true, std::memory_order_relaxed);
}

uint64_t DistinctCounter::estimate() const {
  if (!overflow_.load(std::memory_order_relaxed))
    return exactCount_.load(std::memory_order_relaxed);
  constexpr double m = static_cast<double>(kRegisters);
  double sum = 0;
  size_t zeros = 0;
  for (const auto& reg : registers_) {
    uint8_t r = reg.load(std::memory_order_relaxed);
    sum += std::ldexp(1.0, -r);
    if (r == 0) ++zeros;
  }
  const double alpha = 0.7213 / (1 + 1.079 / m);
  double e = alpha * m * m / sum;
  // With few addresses the empty registers tell more: if half are empty, e becomes m times ln 2,
  // about 0.69 m. The test on zeros also keeps the division from being by zero.
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
  return static_cast<uint64_t>(std::llround(e));
}

// The stores are separate, not one atomic step, so no thread should be adding meanwhile;
// rollLocked resets a slot before publishing it.
void DistinctCounter::reset() {
  for (auto& r : registers_)
    r.store(0, std::memory_order_relaxed);
  for (auto& s : exact_)
    s.store(0, std::memory_order_relaxed);
  exactCount_.store(0, std::memory_order_relaxed);
  overflow_.store(false, std::memory_order_relaxed);
}

// ---- counters per day ----------------------------------------------------

struct alignas(64) Shard {
  std::atomic<uint64_t> visits{0};
};

struct TrafficCounters::Day {
  bool used = false;
  std::string label;
  Shard shards[kShards];
  DistinctCounter clients;

  uint64_t visits() const {
    uint64_t n = 0;
    for (const auto& s : shards)
      n += s.visits.load(std::memory_order_relaxed);
    return n;
  }
  DayFigures figures(bool final) const { return {label, visits(), clients.estimate(), final}; }
  void reset(std::string day) {
    for (auto& s : shards)
      s.visits.store(0, std::memory_order_relaxed);
    clients.reset();
    label = std::move(day);
    used = true;
  }
};

TrafficCounters::TrafficCounters(Clock clock) : clock_(std::move(clock)) {
  days_[0] = std::make_unique<Day>();
  days_[1] = std::make_unique<Day>();
  current_.store(days_[0].get());
  roll(now());
}

TrafficCounters::~TrafficCounters() = default;

std::time_t TrafficCounters::now() const {
  return clock_ ? clock_() : std::time(nullptr);
}

void TrafficCounters::hit(std::string_view clientAddr) {
  std::time_t t = now();
  // Usually no lock is taken. The acquire pairs with the release store that ends rollLocked, so a
  // thread that sees the new day end also sees the new slot.
  if (t >= dayEnd_.load(std::memory_order_acquire)) roll(t);
  Day* day = current_.load(std::memory_order_acquire);
  day->shards[shardIndex()].visits.fetch_add(1, std::memory_order_relaxed);
  day->clients.add(hashAddress(clientAddr));
}

void TrafficCounters::roll(std::time_t t) {
  std::lock_guard lk(mu_);
  rollLocked(t);
}

void TrafficCounters::rollLocked(std::time_t t) {
  // Several threads may arrive at midnight; the first moves dayEnd_ and the rest, once they get
  // mu_, leave here.
  if (t < dayEnd_.load(std::memory_order_relaxed)) return;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string label = localDay(tm);
  std::tm next{};
  next.tm_year = tm.tm_year;
  next.tm_mon = tm.tm_mon;
  // mktime normalizes an overflowing day, so 32 January becomes 1 February. With tm_isdst at -1 it
  // works out daylight saving itself, so days of 23 or 25 hours also end at local midnight.
  next.tm_mday = tm.tm_mday + 1;
  next.tm_isdst = -1;
  std::time_t end = std::mktime(&next);
  // The end must lie past t, also when mktime fails with -1; t + 1 means the day is worked out
  // again a second later.
  if (end <= t) end = t + 1;

  Day* cur = current_.load(std::memory_order_relaxed);
  if (!cur->used || cur->label != label) {
    // The slot of the day before yesterday takes the new day. Requests
    // that still count into yesterday's slot a moment after midnight are
    // not lost: it stays readable until the next day change.
    Day* other = cur == days_[0].get() ? days_[1].get() : days_[0].get();
    if (other->used) finished_.push_back(other->figures(true));
    other->reset(label);
    current_.store(other, std::memory_order_release);
  }
  dayEnd_.store(end, std::memory_order_release);
}

std::vector<TrafficCounters::DayFigures> TrafficCounters::collect() {
  std::lock_guard lk(mu_);
  rollLocked(now());
  // Finished days are handed out once and are then gone from here, so the caller must keep them
  // until they are stored. The clear gives the moved-from vector a known state.
  std::vector<DayFigures> out = std::move(finished_);
  finished_.clear();
  Day* cur = current_.load(std::memory_order_relaxed);
  Day* other = cur == days_[0].get() ? days_[1].get() : days_[0].get();
  if (other->used) out.push_back(other->figures(false));
  out.push_back(cur->figures(false));
  return out;
}

// ---- the writer ------------------------------------------------------------

struct StatsWriter::State {
  db::Dsn dsn;
  std::string node;
  // Borrowed: it must outlive the writer, whose last round during stop still reads it.
  TrafficCounters* counters = nullptr;
  std::chrono::milliseconds interval{};
  std::unique_ptr<db::Pool> pool;

  struct Day {
    uint64_t visits = 0, clients = 0;  // counted by this process
    bool final = false;
    int64_t rowId = 0;  // 0: not known yet
    // What the row held when this process found it. With a base of 100 and 5 visits counted here,
    // 105 is written, and 108 after three more, so repeating a write adds nothing twice.
    uint64_t baseVisits = 0, baseClients = 0;
    bool written = false;
    uint64_t writtenVisits = 0, writtenClients = 0;
  };
  std::mutex writeMu;  // one round at a time
  std::map<std::string, Day> days;
  bool away = false;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  bool started = false;
  std::thread thread;

  struct StoredRow {
    int64_t Id = 0;
    int64_t Visits = 0;
    int64_t Clients = 0;
    json::Fields fields() {
      return {{"Id", &Id, "id"}, {"Visits", &Visits, "visits"}, {"Clients", &Clients, "clients"}};
    }
  };

  Status openPool() {
    std::lock_guard lk(writeMu);
    if (pool) return {};
    // The writer alone uses this pool, one statement at a time.
    auto p = db::Pool::open(dsn, 1, 1);
    if (!p) return p.error();
    pool = std::move(*p);
    return {};
  }

  // Finds or makes this node's row of the day.
  Status ensureRow(const std::string& label, Day& d, const std::string& moment) {
    auto rows = pool->select<StoredRow>(
        "SELECT id, visits, clients FROM waf_stats WHERE host=? AND day=? ORDER BY id LIMIT 1",
        node, label);
    if (!rows) return rows.error();
    if (!rows->empty()) {
      const StoredRow& r = rows->front();
      d.rowId = r.Id;
      d.baseVisits = r.Visits > 0 ? static_cast<uint64_t>(r.Visits) : 0;
      d.baseClients = r.Clients > 0 ? static_cast<uint64_t>(r.Clients) : 0;
      return {};
    }
    auto ins = pool->exec(
        "INSERT INTO waf_stats(host, day, visits, clients, update_time) VALUES(?, ?, ?, ?, ?)",
        node, label, static_cast<int64_t>(d.visits), static_cast<int64_t>(d.clients), moment);
    if (!ins) return ins.error();
    d.rowId = ins->lastInsertId;
    d.baseVisits = d.baseClients = 0;
    d.written = true;
    d.writtenVisits = d.visits;
    d.writtenClients = d.clients;
    return {};
  }

  Status writeDay(const std::string& label, Day& d, const std::string& moment, bool again = false) {
    if (d.rowId == 0) {
      if (auto st = ensureRow(label, d, moment); !st) return st;
      if (d.written && d.writtenVisits == d.visits && d.writtenClients == d.clients) return {};
    }
    auto up = pool->exec("UPDATE waf_stats SET visits=?, clients=?, update_time=? WHERE id=?",
                         static_cast<int64_t>(d.baseVisits + d.visits),
                         static_cast<int64_t>(d.baseClients + d.clients), moment, d.rowId);
    if (!up) return up.error();
    if (up->rowsAffected == 0) {
      // The row was deleted under us: make it again, once.
      d.rowId = 0;
      d.written = false;
      // If the retry also updates nothing, success is returned but written stays false, so the day
      // is due again next round.
      return again ? Status() : writeDay(label, d, moment, true);
    }
    d.written = true;
    d.writtenVisits = d.visits;
    d.writtenClients = d.clients;
    return {};
  }

  Status round() {
    std::lock_guard lk(writeMu);
    for (auto& f : counters->collect()) {
      Day& d = days[f.day];
      d.visits = f.visits;
      d.clients = f.clients;
      d.final = d.final || f.final;
    }
    std::string moment = localMoment(counters->now());
    Status result;
    for (auto it = days.begin(); it != days.end();) {
      Day& d = it->second;
      bool due = d.visits > 0 &&
                 (!d.written || d.writtenVisits != d.visits || d.writtenClients != d.clients);
      if (due) {
        if (Status st = writeDay(it->first, d, moment); !st) {
          result = st;
          break;  // the database is likely away: the rest waits for the next round
        }
      }
      // A finished day leaves the map only once its last figures are stored, or if it had no
      // visits.
      bool done = d.final && (d.visits == 0 || (d.written && d.writtenVisits == d.visits &&
                                                d.writtenClients == d.clients));
      it = done ? days.erase(it) : std::next(it);
    }
    if (!result.ok() && !away) {
      away = true;
      log::info("stats: database unreachable: {}; keeping the traffic figures until it is back",
                result.err());
    } else if (result.ok() && away) {
      away = false;
      log::info("stats: database reachable again; traffic figures written");
    }
    return result;
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait_for(lk, interval, [&] { return stopping; });
      // Read before the round: a stop that arrives during a round leaves last false, the next wait
      // returns at once, and one more round writes the latest figures. The mutex is released for
      // the round so that stop can set its flag without waiting for the database.
      bool last = stopping;
      lk.unlock();
      (void)round();
      lk.lock();
      if (last) return;
    }
  }
};

StatsWriter::StatsWriter(db::Dsn dsn, std::string nodeName, TrafficCounters& counters,
                         std::chrono::milliseconds interval)
    : s_(std::make_unique<State>()) {
  s_->dsn = boundedDsn(std::move(dsn));
  s_->node = std::move(nodeName);
  s_->counters = &counters;
  s_->interval = interval;
}

StatsWriter::~StatsWriter() {
  stop();
}

Status StatsWriter::start() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->started) return fail("stats writer already started");
    s_->started = true;
  }
  if (auto st = s_->openPool(); !st) return st;
  // The thread uses the raw State pointer; the destructor calls stop, which joins it before s_ is
  // freed.
  s_->thread = std::thread([st = s_.get()] { st->run(); });
  return {};
}

void StatsWriter::stop() {
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    s_->wake.notify_all();
  }
  if (s_->thread.joinable()) s_->thread.join();
}

Status StatsWriter::writeNow() {
  // Works without start, since the pool is opened on demand. writeMu keeps this round apart from
  // one on the writer's thread.
  if (auto st = s_->openPool(); !st) return st;
  return s_->round();
}

}  // namespace zelta::engine
