/*
 * Queues attack records in memory and writes them to waf_logs from one background thread. add()
 * appends under the mutex; run() copies a batch off the front, releases the mutex for the INSERT
 * and erases the records only once it succeeded, so a failed write leaves them queued in order.
 * flush() and stop() steer run() through flags kept under the same mutex. Nothing is written
 * before start(); until then records pile up to the capacity.
 */
#include "engine/store/attack_log.h"

#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "engine/store/config_rows.h"

namespace zelta::engine {

namespace {

// waf_logs.update_time is a DATETIME: the local wall clock, as the console
// reads it.
std::string localMoment(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so conversions on other threads cannot overwrite it.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One INSERT carries at most this many rows, so a long outage's backlog goes
// out in statements of a sane size.
constexpr std::size_t kBatch = 200;

}  // namespace

// `mu` guards the queue, the flags and the counts. `pool` belongs to the writer thread, which uses
// it without the mutex.
struct AttackLog::State {
  db::Dsn dsn;
  std::size_t capacity;
  Locate locate;
  std::chrono::milliseconds flushEvery;
  std::unique_ptr<db::Pool> pool;

  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<AttackRecord> queue;
  bool stopping = false;
  bool flushing = false;   // someone waits for the queue to drain
  bool inFlight = false;   // a batch is being written
  bool away = false;
  bool overflowing = false;
  uint64_t writtenCount = 0, droppedCount = 0;
  std::thread thread;

  // Runs without the mutex, so neither a slow lookup nor a slow INSERT holds up add(). The pool is
  // opened on first use and again after a failure; an error leaves the queue untouched.
  Status write(std::vector<AttackRecord>& batch) {
    if (!pool) {
      auto p = db::Pool::open(dsn, 1, 1);
      if (!p) return p.error();
      pool = std::move(*p);
    }
    std::string sql =
        "INSERT INTO waf_logs (uid, ip, host, url, data, country, province, city, latitude, "
        "longitude, rule_id, update_time) VALUES ";
    std::vector<db::Value> args;
    args.reserve(batch.size() * 12);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      AttackRecord& r = batch[i];
      sql += i ? ",(?,?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?,?)";
      AttackLocation loc = locate ? locate(r.ip) : AttackLocation{};
      // The twelve values must follow the column order of the INSERT, one per placeholder.
      args.emplace_back(r.uid);
      args.emplace_back(r.ip);
      args.emplace_back(r.host);
      args.emplace_back(r.url);
      args.emplace_back(r.data);
      args.emplace_back(loc.country);
      args.emplace_back(loc.province);
      args.emplace_back(loc.city);
      args.emplace_back(loc.latitude);
      args.emplace_back(loc.longitude);
      args.emplace_back(r.ruleId);
      args.emplace_back(localMoment(r.at));
    }
    auto res = pool->execv(sql, args);
    if (!res) return res.error();
    return {};
  }

  void run() {
    std::unique_lock lk(mu);
    bool more = false;  // the last batch left records behind: no pause
    for (;;) {
      if (!more) {
        // After a failure the thread pauses two seconds, and neither a full batch nor flush() cuts
        // that short; only stopping does.
        auto pause = away ? std::chrono::milliseconds(2000) : flushEvery;
        wake.wait_for(lk, pause,
                      [&] { return stopping || (!away && (flushing || queue.size() >= kBatch)); });
      }
      more = false;
      if (queue.empty()) {
        idle.notify_all();
        if (stopping) return;
        continue;
      }
      std::size_t n = std::min(queue.size(), kBatch);
      // Copied rather than moved, since the originals must stay whole for a retry. With 450
      // records queued the rounds take 200, 200 and 50, without a pause between them.
      std::vector<AttackRecord> batch(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      inFlight = true;
      lk.unlock();
      Status st = write(batch);
      lk.lock();
      inFlight = false;
      if (st) {
        // The first n are still the batch just written: add() only appends at the back, and only
        // this thread removes.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        writtenCount += n;
        if (away) zelta::log::info("attack log: the database is back, writing the queued records");
        away = false;
        // Waiting for the queue to fall below half keeps the log from flapping around the limit:
        // with a capacity of 1000 the message comes below 500.
        if (overflowing && queue.size() < capacity / 2) {
          zelta::log::info("attack log: {} records dropped in all while the queue was full",
                           droppedCount);
          overflowing = false;
        }
        more = !queue.empty();
        if (!more) idle.notify_all();
      } else {
        if (!away)
          zelta::log::info("attack log: cannot write to the database: {}; keeping {} records queued",
                            st.err(), queue.size());
        away = true;
        // Dropping the pool makes the next write() open a new one.
        pool.reset();
        // A failure while stopping ends the thread without a retry, so shutdown does not wait for
        // the database to return.
        if (stopping) {
          idle.notify_all();
          return;
        }
      }
    }
  }
};

AttackLog::AttackLog(db::Dsn dsn, std::size_t capacity, Locate locate,
                     std::chrono::milliseconds flushEvery)
    : s_(std::make_shared<State>()) {
  s_->dsn = boundedDsn(std::move(dsn));
  // A capacity of zero would refuse every record, so it becomes one.
  s_->capacity = capacity ? capacity : 1;
  s_->locate = std::move(locate);
  s_->flushEvery = flushEvery;
}

AttackLog::~AttackLog() { stop(); }

void AttackLog::start() {
  std::lock_guard lk(s_->mu);
  if (s_->thread.joinable()) return;
  // The thread's own shared_ptr keeps the State alive for as long as run() uses it.
  auto s = s_;
  s_->thread = std::thread([s] { s->run(); });
}

bool AttackLog::add(AttackRecord r) {
  std::lock_guard lk(s_->mu);
  if (s_->queue.size() >= s_->capacity) {
    ++s_->droppedCount;
    if (!s_->overflowing) {
      zelta::log::info("attack log: queue full ({} records), dropping new ones", s_->capacity);
      s_->overflowing = true;
    }
    return false;
  }
  s_->queue.push_back(std::move(r));
  if (s_->queue.size() >= kBatch) s_->wake.notify_one();
  return true;
}

bool AttackLog::flush(std::chrono::milliseconds wait) {
  std::unique_lock lk(s_->mu);
  // Without a running thread nothing would drain the queue, so the answer comes at once.
  if (!s_->thread.joinable()) return s_->queue.empty();
  s_->flushing = true;
  s_->wake.notify_one();
  // Records added during the wait count too: the whole queue must be empty, or the time runs out
  // and the result is false.
  bool done = s_->idle.wait_for(lk, wait, [&] { return s_->queue.empty() && !s_->inFlight; });
  s_->flushing = false;
  return done;
}

void AttackLog::stop() {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->thread.joinable()) return;
    s_->stopping = true;
    s_->wake.notify_one();
  }
  // Joined with the mutex released, because run() needs it to finish.
  s_->thread.join();
  std::lock_guard lk(s_->mu);
  if (!s_->queue.empty())
    zelta::log::info("attack log: {} records not written at shutdown", s_->queue.size());
}

uint64_t AttackLog::written() const {
  std::lock_guard lk(s_->mu);
  return s_->writtenCount;
}

uint64_t AttackLog::dropped() const {
  std::lock_guard lk(s_->mu);
  return s_->droppedCount;
}

}  // namespace zelta::engine
