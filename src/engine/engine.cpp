/*
 * Assembles the engine and runs it from start to stop. Database rows arrive through the watcher's
 * callbacks, each of which builds a fresh object and publishes it to the generation slot that the
 * proxy is given, passing null for the parts it does not carry. A reloaded configuration file
 * takes the same path. start() creates the parts in order of dependency and lets the proxy serve
 * last, while stop() drains the proxy before the writers that sit behind it.
 */
#include "engine/engine.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/db.h"
#include "core/log.h"
#include "engine/admin/admin.h"
#include "engine/cache/cache.h"
#include "engine/cache/cache_rules.h"
#include "engine/guard/gatekeeper.h"
#include "engine/script/geoip.h"
#include "engine/script/turnstile.h"
#include "engine/proxy/generation.h"
#include "engine/proxy/proxy.h"
#include "engine/stats/traffic.h"
#include "engine/store/attack_log.h"
#include "engine/store/config_watcher.h"
#include "engine/tls/acme_source.h"
#include "net/server.h"

namespace zelta::engine {

// Members are destroyed in reverse order of declaration, and the order here relies on that: the
// gate and the proxy hold raw pointers to parts declared above them, and the statistics writer
// holds a reference to the traffic counters. A new member belongs below everything it points to.
struct Engine::Impl {
  std::string root;
  EngineConfig cfg;
  GenerationSlot generations;
  // Health of each upstream server by "host:port", kept across snapshots.
  // Only the watcher's thread touches the map.
  std::map<std::string, std::shared_ptr<ServerHealth>> health;
  // Stays null when no ACME address is configured, and the proxy is then handed that null.
  std::unique_ptr<AcmeSource> acme;
  std::unique_ptr<TrafficCounters> traffic;
  std::unique_ptr<StatsWriter> stats;
  std::shared_ptr<GeoIp> geoip;
  std::shared_ptr<Turnstile> turnstile;
  std::unique_ptr<AttackLog> attackLog;
  std::unique_ptr<Gatekeeper> gate;
  std::unique_ptr<Cache> cache;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<ConfigWatcher> watcher;
  std::thread adminThread;

  void onSites(std::vector<SiteRow> rows) {
    std::vector<std::string> problems;
    auto snap = Snapshot::build(
        rows,
        [this](const std::string& key) {
          // A server seen before gets its existing health object back, so replacing the snapshot
          // does not reset what is known about it. A new key first yields a null pointer from the
          // map, which the next line fills.
          auto& h = health[key];
          if (!h) h = std::make_shared<ServerHealth>();
          return h;
        },
        &problems);
    for (const auto& p : problems)
      zelta::log::info("sites: {}", p);
    // Problems are logged but do not stop the publish: whatever the build produced goes live.
    generations.publish(nullptr, snap, nullptr);
  }

  void onCerts(std::vector<CertRow> rows) {
    std::vector<std::string> problems;
    auto index = std::make_shared<CertIndex>(CertIndex::build(rows, true, &problems));
    for (const auto& p : problems)
      zelta::log::info("certificates: {}", p);
    generations.publish(nullptr, nullptr, index);
  }

  void onRules(std::vector<RuleRow> rows) {
    std::vector<RuleSource> sources;
    sources.reserve(rows.size());
    // The loop is over non-const references because name and content are moved out; the rows are
    // spent afterwards.
    for (auto& r : rows)
      sources.push_back({r.Id, std::move(r.Name), std::move(r.Content)});
    std::vector<std::string> problems;
    auto set = RuleSet::build(std::move(sources), &problems);
    for (const auto& p : problems)
      zelta::log::info("rules: {}", p);
    generations.publish(nullptr, nullptr, nullptr, set);
  }

  void onCdn(const std::vector<CdnRow>& rows) {
    auto rules = std::make_shared<CacheRules>(CacheRules::build(rows));
    for (const auto& p : rules->problems())
      zelta::log::info("cdn entries: {}", p);
    generations.publish(nullptr, nullptr, nullptr, nullptr, rules);
  }
};

Engine::Engine(std::string root, EngineConfig cfg) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->cfg = std::move(cfg);
}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
Engine::~Engine() = default;

Status Engine::start() {
  Impl& m = *impl_;
  const EngineConfig& cfg = m.cfg;
  // Parsed before anything is opened, so a malformed database address fails with nothing to undo.
  auto dsn = db::ParseDsn(cfg.dsn);
  if (!dsn) return fail("dsn: " + dsn.err());

  // All five parts get an empty but non-null object here. The later callbacks can then publish one
  // part at a time, in whatever order their rows arrive.
  m.generations.publish(std::make_shared<EngineConfig>(cfg), std::make_shared<Snapshot>(),
                        std::make_shared<CertIndex>(), RuleSet::build({}, nullptr),
                        std::make_shared<CacheRules>());
  m.traffic = std::make_unique<TrafficCounters>();
  if (!cfg.acmeUrl.empty())
    m.acme = std::make_unique<AcmeSource>(
        cfg.acmeUrl, EngineConfig::path(m.root, cfg.acmeCaFile),
        std::chrono::duration_cast<std::chrono::seconds>(cfg.acmeFailureTtl), true);

  std::string geoPath = EngineConfig::path(m.root, cfg.geoipDb);
  m.geoip = std::make_shared<GeoIp>(geoPath);
  // A missing database file is passed over silently, as is an empty path; only a file that exists
  // but does not open is logged. Neither case stops the start.
  if (!m.geoip->open() && !geoPath.empty() && access(geoPath.c_str(), F_OK) == 0)
    zelta::log::info("geoip: {}: {}", geoPath, m.geoip->error());
  Turnstile::Options ts;
  ts.verifyUrl = cfg.turnstileVerifyUrl;
  m.turnstile = std::make_shared<Turnstile>(ts);
  m.attackLog =
      std::make_unique<AttackLog>(*dsn, cfg.attackLogQueue, [geo = m.geoip](std::string_view ip) {
        // The lambda owns a share of the GeoIp object, so lookups stay valid for as long as the
        // attack log keeps the callback.
        Location l = geo->lookup(ip);
        return AttackLocation{l.country, l.province, l.city, l.latitude, l.longitude};
      });
  Gatekeeper::Deps gateDeps;
  gateDeps.attackLog = m.attackLog.get();
  gateDeps.runner.geoip = m.geoip;
  gateDeps.runner.turnstile = m.turnstile;
  gateDeps.passSecret = cfg.passSecret;
  m.gate = std::make_unique<Gatekeeper>(std::move(gateDeps));

  CacheOptions cacheOptions;
  cacheOptions.memoryBytes = cfg.cacheMemory;
  cacheOptions.diskBytes = cfg.cacheDisk;
  // A disk size of zero leaves the directory empty, whatever the configuration names.
  cacheOptions.dir = cfg.cacheDisk ? EngineConfig::path(m.root, cfg.cacheDir) : std::string();
  cacheOptions.maxObject = cfg.cacheMaxObject;
  m.cache = std::make_unique<Cache>(std::move(cacheOptions));

  // Binding is separate from proxy->start() at the end, so an address that cannot be opened is
  // reported before the watcher and the writers are running.
  auto proxy = Proxy::bind(cfg, ProxyDeps{&m.generations, m.acme.get(), m.traffic.get(),
                                          m.gate.get(), m.turnstile.get(), m.cache.get()});
  if (!proxy) return proxy.error();
  m.proxy = std::move(*proxy);
  if (Status st = m.proxy->reopenAccessLog(EngineConfig::path(m.root, cfg.accessLog)); !st)
    return st;

  // The admin listener: bound before the start is reported, so vantor's first
  // notice finds it.
  auto listening = std::make_shared<std::promise<std::string>>();
  // Two places can answer the promise: onListen on success, and the thread once serve() returns.
  // The flag lets only the first through, since a second set_value would throw. Both objects are
  // shared because the detached thread outlives this call.
  auto answered = std::make_shared<std::once_flag>();
  AdminActions actions;
  // An empty string means success and other text is the reason for failure. A part that is neither
  // "sites" nor "rules" is taken as certificates.
  actions.reread = [&m](std::string_view part) -> std::string {
    ConfigWatcher::Part p = part == "sites"   ? ConfigWatcher::Part::Sites
                            : part == "rules" ? ConfigWatcher::Part::Rules
                                              : ConfigWatcher::Part::Certs;
    // The CDN reload is only requested, while the part itself is reloaded with a ten-second limit
    // and decides the answer.
    if (part == "sites") {
      // Sites notices also follow CDN changes.
      m.watcher->requestReload(ConfigWatcher::Part::Cdn);
    }
    if (!m.watcher->reloadNow(p, std::chrono::seconds(10)))
      return "the configuration could not be read from the database; the engine keeps the last "
             "good one";
    return {};
  };
  actions.unlock = [&m] { m.gate->unlock(); };
  actions.purge = [&m](std::string_view body) -> std::string {
    auto request = parsePurge(body);
    if (!request) return request.err();
    size_t removed = m.cache->purge(*request);
    zelta::log::info("cache: purge {}{}: {} answers removed",
                     request->all ? std::string("everything") : request->host, request->prefix,
                     removed);
    return {};
  };
  net::ServerOptions admin;
  admin.addr = cfg.admin;
  admin.tls = false;
  admin.workers = 2;
  admin.ioThreads = 1;
  // 16 << 20 is 16 MiB.
  admin.maxBodyBytes = 16 << 20;
  admin.onListen = [listening, answered](int) {
    std::call_once(*answered, [&] { listening->set_value(std::string()); });
  };
  auto handler = adminHandler(std::move(actions));
  auto adminFuture = listening->get_future();
  m.adminThread = std::thread([admin, handler, listening, answered] {
    Status st = net::serve(admin, handler);
    // If serve() returns before listening, this text becomes the error start() reports. After a
    // successful listen the flag is already used and the text goes nowhere.
    std::string why = st ? std::string("the admin listener stopped") : st.err();
    std::call_once(*answered, [&] { listening->set_value("admin " + admin.addr + ": " + why); });
  });
  // It serves until the process ends.
  m.adminThread.detach();
  // Blocks until the listener is open or has failed.
  std::string adminError = adminFuture.get();
  if (!adminError.empty()) return fail(adminError);

  ConfigWatcher::Callbacks cb;
  cb.onSites = [&m](std::vector<SiteRow> rows) { m.onSites(std::move(rows)); };
  cb.onCerts = [&m](std::vector<CertRow> rows) { m.onCerts(std::move(rows)); };
  cb.onRules = [&m](std::vector<RuleRow> rows) { m.onRules(std::move(rows)); };
  cb.onCdn = [&m](std::vector<CdnRow> rows) { m.onCdn(rows); };
  m.watcher = std::make_unique<ConfigWatcher>(*dsn, cfg.pollInterval, std::move(cb));
  // Comes after the first publish, because the callbacks replace parts of what was published
  // there.
  if (Status st = m.watcher->start(std::chrono::seconds(5)); !st) return st;

  m.attackLog->start();
  m.stats = std::make_unique<StatsWriter>(*dsn, cfg.nodeName, *m.traffic, cfg.statsInterval);
  if (Status st = m.stats->start(); !st) return st;

  // Last, so that the configuration load has had its chance and the log and counters are running
  // when requests begin.
  m.proxy->start();
  return {};
}

void Engine::reload(const EngineConfig& next) {
  Impl& m = *impl_;
  // Compared with the values from the start, because m.cfg is not updated here. The message
  // therefore repeats on each reload while the file still differs.
  if (next.listenHttp != m.cfg.listenHttp || next.listenHttps != m.cfg.listenHttps ||
      next.admin != m.cfg.admin || next.workerThreads() != m.cfg.workerThreads() ||
      next.dsn != m.cfg.dsn)
    zelta::log::info(
        "zelta: reload: listen addresses, threads and the database address take effect at the "
        "next start");
  // The new file is taken whole and the five fixed fields are then put back. With admin address A
  // at the start and B in the file, the published configuration still says A.
  auto applied = std::make_shared<EngineConfig>(next);
  applied->listenHttp = m.cfg.listenHttp;
  applied->listenHttps = m.cfg.listenHttps;
  applied->admin = m.cfg.admin;
  applied->threads = m.cfg.threads;
  applied->dsn = m.cfg.dsn;
  m.generations.publish(applied, nullptr, nullptr);
  if (m.proxy) {
    // Reopened on every reload, so a rotated file is let go.
    if (Status st = m.proxy->reopenAccessLog(EngineConfig::path(m.root, next.accessLog)); !st)
      zelta::log::info("zelta: reload: {}", st.err());
  }
  // Null when start() has not got that far, as with the proxy above.
  if (m.watcher) m.watcher->requestReload(ConfigWatcher::Part::All);
  zelta::log::info("zelta: reloaded");
}

void Engine::stop() {
  Impl& m = *impl_;
  // Draining comes first so that the last requests can still reach the counters and the attack
  // log. The null checks cover a start() that ended early.
  if (m.proxy) m.proxy->drain(m.cfg.shutdownGrace);
  if (m.stats) m.stats->stop();
  if (m.attackLog) {
    // Queued records get up to three seconds to be written before the log is stopped.
    m.attackLog->flush(std::chrono::seconds(3));
    m.attackLog->stop();
  }
}

}  // namespace zelta::engine
