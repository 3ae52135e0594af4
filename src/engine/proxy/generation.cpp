/*
 * Swaps in a modified copy of the live generation under a lock and bumps a counter, which lets
 * each thread reuse its cached pointer until the counter moves.
 */
#include "engine/proxy/generation.h"

namespace zelta::engine {

GenerationSlot::GenerationSlot() : gen_(std::make_shared<Generation>()) {}

void GenerationSlot::publish(std::shared_ptr<const EngineConfig> cfg,
                             std::shared_ptr<const Snapshot> sites,
                             std::shared_ptr<const CertIndex> certs,
                             std::shared_ptr<const RuleSet> rules,
                             std::shared_ptr<const CacheRules> cdn) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Generation>(*gen_);
  if (cfg) next->cfg = std::move(cfg);
  if (sites) next->sites = std::move(sites);
  if (certs) next->certs = std::move(certs);
  if (rules) next->rules = std::move(rules);
  if (cdn) next->cdn = std::move(cdn);
  gen_ = std::move(next);
  number_.fetch_add(1, std::memory_order_release);
}

const std::shared_ptr<const Generation>& GenerationSlot::current() {
  // One slot per process in practice; the cache is per thread and slot.
  struct Cache {
    const GenerationSlot* slot = nullptr;
    uint64_t number = ~uint64_t{0};
    std::shared_ptr<const Generation> gen;
  };
  thread_local Cache cache;
  uint64_t n = number_.load(std::memory_order_acquire);
  if (cache.slot != this || cache.number != n) {
    std::lock_guard lock(mu_);
    cache.slot = this;
    // Read again under the lock, so the number matches the gen_ copied next even if a publish came
    // in between.
    cache.number = number_.load(std::memory_order_relaxed);
    cache.gen = gen_;
  }
  // A later call on this thread may overwrite this cache, so code that suspends must copy the
  // pointer.
  return cache.gen;
}

}  // namespace zelta::engine
