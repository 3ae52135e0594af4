#include "engine/store/config_watcher.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/log.h"

namespace zelta::engine {

namespace {

constexpr int kParts = 4;
constexpr unsigned kAllParts = (1u << kParts) - 1;
const char* const kPartNames[kParts] = {"sites", "rules", "certificates", "cdn entries"};

unsigned maskOf(ConfigWatcher::Part part) {
  if (part == ConfigWatcher::Part::All) return kAllParts;
  return 1u << static_cast<int>(part);
}

const std::optional<std::string>& markerOf(const ChangeMarker& m, int part) {
  switch (part) {
    case 0:
      return m.sites;
    case 1:
      return m.rules;
    case 2:
      return m.certs;
    default:
      return m.cdn;
  }
}

// Loads one part and hands it over; a callback that throws counts as a failed
// read, so the part is read again at the next poll.
template <class Row>
Status deliver(Result<std::vector<Row>> rows, const std::function<void(std::vector<Row>)>& to) {
  if (!rows) return rows.error();
  if (!to) return {};
  try {
    to(std::move(*rows));
  } catch (const std::exception& e) {
    return fail(std::string("applying the new configuration: ") + e.what());
  }
  return {};
}

}  // namespace

struct ConfigWatcher::State {
  db::Dsn dsn;
  std::chrono::milliseconds interval;
  Callbacks callbacks;
  std::unique_ptr<db::Pool> pool;

  std::mutex mu;
  std::condition_variable wake;  // the thread: a request or stop
  std::condition_variable done;  // callers of start and reloadNow
  unsigned pending = 0;          // parts asked for and not yet taken by a cycle
  uint64_t requestSeq = 0;       // counts requests; a cycle serves those up to its value
  bool stopping = false;
  bool started = false;
  // Per part, under mu: the request number the latest forced read served and
  // how it went; whether the part was ever loaded.
  std::array<uint64_t, kParts> servedSeq{};
  std::array<bool, kParts> servedOk{};
  std::array<bool, kParts> everLoaded{};

  // The thread's own.
  std::array<std::optional<std::string>, kParts> known;  // marker at the last good read
  std::array<bool, kParts> loaded{};
  std::array<std::string, kParts> lastError;
  bool away = false;
  std::thread thread;

  Status load(int part) {
    switch (part) {
      case 0:
        return deliver(loadSites(*pool), callbacks.onSites);
      case 1:
        return deliver(loadRules(*pool), callbacks.onRules);
      case 2:
        return deliver(loadCerts(*pool), callbacks.onCerts);
      default:
        return deliver(loadCdn(*pool), callbacks.onCdn);
    }
  }

  void markAway(const Error& e) {
    if (away) return;
    away = true;
    log::info("database unreachable: {}; serving the last good configuration", e.msg);
  }

  void markBack() {
    if (!away) return;
    away = false;
    log::info("database reachable again; reading the configuration from it");
  }

  // One poll: the marker, then every part that changed or was asked for.
  void cycle(unsigned forced, uint64_t seq) {
    std::array<bool, kParts> ok{};
    auto marker = readChangeMarker(*pool);
    if (!marker) {
      markAway(marker.error());
    } else {
      markBack();
      for (int p = 0; p < kParts; ++p) {
        const auto& now = markerOf(*marker, p);
        bool asked = (forced >> p) & 1u;
        if (!asked && loaded[p] && known[p] == now) continue;
        Status st = load(p);
        ok[p] = st.ok();
        if (st) {
          known[p] = now;
          loaded[p] = true;
          if (!lastError[p].empty()) log::info("{} read again", kPartNames[p]);
          lastError[p].clear();
        } else if (st.error().network) {
          markAway(st.error());
        } else if (st.err() != lastError[p]) {
          // Once per distinct failure, not at every poll.
          lastError[p] = st.err();
          log::info("reading {}: {}; keeping the last good {}", kPartNames[p], st.err(),
                    kPartNames[p]);
        }
      }
    }
    std::lock_guard lk(mu);
    for (int p = 0; p < kParts; ++p) {
      if (ok[p]) everLoaded[p] = true;
      if ((forced >> p) & 1u) {
        servedSeq[p] = seq;
        servedOk[p] = ok[p];
      }
    }
    done.notify_all();
  }

  void run() {
    for (;;) {
      unsigned forced;
      uint64_t seq;
      {
        std::unique_lock lk(mu);
        wake.wait_for(lk, interval, [&] { return stopping || pending != 0; });
        if (stopping) return;
        forced = pending;
        pending = 0;
        seq = requestSeq;
      }
      cycle(forced, seq);
    }
  }

  // Registers a request; returns its number.
  uint64_t ask(unsigned mask) {
    std::lock_guard lk(mu);
    pending |= mask;
    uint64_t seq = ++requestSeq;
    wake.notify_one();
    return seq;
  }
};

ConfigWatcher::ConfigWatcher(db::Dsn dsn, std::chrono::milliseconds pollInterval,
                             Callbacks callbacks)
    : s_(std::make_unique<State>()) {
  s_->dsn = boundedDsn(std::move(dsn));
  s_->interval = pollInterval;
  s_->callbacks = std::move(callbacks);
}

ConfigWatcher::~ConfigWatcher() {
  stop();
}

Status ConfigWatcher::start(std::chrono::milliseconds firstLoadWait) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->started) return fail("configuration watcher already started");
    s_->started = true;
  }
  // The watcher alone uses this pool, one statement at a time.
  auto pool = db::Pool::open(s_->dsn, 1, 1);
  if (!pool) return pool.error();
  s_->pool = std::move(*pool);
  uint64_t seq = s_->ask(kAllParts);
  s_->thread = std::thread([st = s_.get()] { st->run(); });
  std::unique_lock lk(s_->mu);
  s_->done.wait_for(lk, firstLoadWait, [&] {
    for (int p = 0; p < kParts; ++p)
      if (s_->servedSeq[p] < seq || !s_->everLoaded[p]) return false;
    return true;
  });
  return {};
}

void ConfigWatcher::stop() {
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    s_->wake.notify_all();
    s_->done.notify_all();
  }
  if (s_->thread.joinable()) s_->thread.join();
}

void ConfigWatcher::requestReload(Part part) {
  s_->ask(maskOf(part));
}

bool ConfigWatcher::reloadNow(Part part, std::chrono::milliseconds wait) {
  unsigned mask = maskOf(part);
  uint64_t seq = s_->ask(mask);
  std::unique_lock lk(s_->mu);
  auto served = [&] {
    for (int p = 0; p < kParts; ++p)
      if (((mask >> p) & 1u) && s_->servedSeq[p] < seq) return false;
    return true;
  };
  if (!s_->done.wait_for(lk, wait, [&] { return s_->stopping || served(); })) return false;
  if (!served()) return false;
  for (int p = 0; p < kParts; ++p)
    if (((mask >> p) & 1u) && !s_->servedOk[p]) return false;
  return true;
}

}  // namespace zelta::engine
