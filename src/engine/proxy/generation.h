#pragma once
// What one configuration generation holds: the engine's settings, the sites,
// the stored certificates, the rule scripts and the CDN entries. A new generation is published
// whole; a request takes the current one at its start and keeps it to its end, so it never sees
// half a change.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/config/engine_config.h"
#include "engine/proxy/site.h"
#include "engine/script/rule_set.h"
#include "engine/tls/cert_store.h"

namespace zelta::engine {

class CacheRules;

struct Generation {
  std::shared_ptr<const EngineConfig> cfg;
  std::shared_ptr<const Snapshot> sites;
  std::shared_ptr<const CertIndex> certs;
  std::shared_ptr<const RuleSet> rules;
  std::shared_ptr<const CacheRules> cdn;
};

class GenerationSlot {
 public:
  GenerationSlot();
  // Replaces the parts given (non-null) and publishes the result.
  void publish(std::shared_ptr<const EngineConfig> cfg, std::shared_ptr<const Snapshot> sites,
               std::shared_ptr<const CertIndex> certs,
               std::shared_ptr<const RuleSet> rules = nullptr,
               std::shared_ptr<const CacheRules> cdn = nullptr);
  // The current generation. Each thread keeps its own reference and takes the
  // lock only when a newer one was published.
  const std::shared_ptr<const Generation>& current();

 private:
  std::mutex mu_;
  std::shared_ptr<const Generation> gen_;
  std::atomic<uint64_t> number_{0};
};

}  // namespace zelta::engine
