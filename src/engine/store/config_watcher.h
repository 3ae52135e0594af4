#pragma once
// The engine's one reader of its configuration from the database: a thread
// of its own that loads the four configuration tables, looks at their change
// marker every poll interval and hands each part that changed to a callback.
// Requests never wait on it; with the database away the last good
// configuration stays in force and the reads are retried every poll.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/db.h"
#include "core/result.h"
#include "engine/store/config_rows.h"

namespace zelta::engine {

class ConfigWatcher {
 public:
  enum class Part { Sites, Rules, Certs, Cdn, All };

  // Called on the watcher's thread with every row of the part, after the
  // first load and after each change. Never called while the database is
  // away or a read failed.
  struct Callbacks {
    std::function<void(std::vector<SiteRow>)> onSites;
    std::function<void(std::vector<CertRow>)> onCerts;
    std::function<void(std::vector<RuleRow>)> onRules;
    std::function<void(std::vector<CdnRow>)> onCdn;
  };

  // Time-outs the connection text leaves open are set to a few seconds (see
  // boundedDsn), so a dead server never holds the thread for long.
  ConfigWatcher(db::Dsn dsn, std::chrono::milliseconds pollInterval, Callbacks callbacks);
  ~ConfigWatcher();  // stops the thread
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Starts the thread and waits up to `firstLoadWait` for every part to be
  // loaded once. Succeeds with the database away too: the engine then serves
  // with no configuration until a read succeeds. Fails only when started twice.
  Status start(std::chrono::milliseconds firstLoadWait);
  // Ends the thread; a read in progress finishes first. Idempotent.
  void stop();

  // Wakes the thread to read the part again now, changed or not.
  void requestReload(Part part);
  // The same, then waits until the part (every part for All) was read again
  // and handed over. False when a read failed or `wait` passed first.
  bool reloadNow(Part part, std::chrono::milliseconds wait);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zelta::engine
