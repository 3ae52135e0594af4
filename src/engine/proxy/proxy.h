#pragma once
// The engine's data plane: the HTTP and HTTPS listeners, one event loop per
// thread, client sessions, and the relay to the upstream servers. Asio stays
// inside proxy.cpp; this is its plain face.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "engine/config/engine_config.h"
#include "engine/proxy/generation.h"

namespace zelta::engine {

class AcmeSource;
class TrafficCounters;
class Gatekeeper;
class Turnstile;
class Cache;

struct ProxyDeps {
  GenerationSlot* generations = nullptr;
  AcmeSource* acme = nullptr;          // null: no certificates on demand
  TrafficCounters* traffic = nullptr;  // null: nothing counted
  Gatekeeper* gate = nullptr;          // null: nothing inspected
  Turnstile* turnstile = nullptr;      // null: no Turnstile verify path
  Cache* cache = nullptr;              // null: nothing cached
};

class Proxy {
 public:
  // Opens every listener of `cfg` (one socket per thread and address, with
  // SO_REUSEPORT) without serving yet; fails with the address and reason.
  static Result<std::unique_ptr<Proxy>> bind(const EngineConfig& cfg, ProxyDeps deps);
  ~Proxy();

  // Starts the I/O threads and returns.
  void start();
  // Opens the access log file (again, after a reload); empty: none.
  Status reopenAccessLog(const std::string& path);
  // Stops accepting, lets requests in flight finish and closes idle
  // connections; returns once every connection is gone or `grace` passed.
  void drain(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Proxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelta::engine
