#pragma once
// The engine assembled: its configuration generations, the data plane, the
// configuration watcher, certificates on demand, traffic counters and the
// admin interface. main() owns one and drives it from signals.

#include <memory>
#include <string>

#include "core/result.h"
#include "engine/config/engine_config.h"

namespace zelta::engine {

class Engine {
 public:
  Engine(std::string root, EngineConfig cfg);
  ~Engine();

  // Opens the listeners and the admin address, loads the configuration from
  // the database (or starts without it when the database is away: it keeps
  // trying) and serves. Fails with the reason when a socket cannot be opened
  // or the database address cannot be read.
  Status start();
  // Applies a re-read configuration file and re-reads the database. Listen
  // addresses and threads stay as started.
  void reload(const EngineConfig& next);
  // Lets requests in flight finish within the grace period, then ends serving.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelta::engine
