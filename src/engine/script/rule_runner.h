#pragma once
// Runs a site's selected rules against one request. One runner per I/O
// thread: it owns a Lua state and is not thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/script/request_view.h"
#include "engine/script/rule_set.h"

namespace zelta::engine {

class GeoIp;
class Turnstile;

// What a blocking rule asks for instead of a denial: Cloudflare Turnstile
// (waf.checkTurnstile), or the engine's own captcha (a rule that returns
// "challenge" as its third value).
enum class Challenge { None, Turnstile, Captcha };

struct Verdict {
  bool block = false;
  int64_t ruleId = 0;
  std::string ruleName, match, detail;
  // Set when the blocking rule asks for a challenge page instead of a denial
  // (waf.checkTurnstile): the proxy answers with that page.
  Challenge challenge = Challenge::None;
  std::string sitekey;
};

struct RunnerOptions {
  // Budget of one rule run: the Lua VM instructions it may execute and the
  // wall time it may take, whichever ends first. A run over budget is cut
  // off and judged as no match. Time spent inside one helper call (a regular
  // expression, a detector) is bounded by that helper, not here.
  // The instruction count is the real bound (about 10 ms of interpreted
  // code); the time is a backstop for loops over slow library calls, wide
  // enough that a worker preempted on a busy machine does not cut off a
  // rule that was doing nothing wrong.
  int64_t maxInstructions = 2'000'000;
  std::chrono::microseconds maxTime{200'000};
  // Largest text string.rep may build: one call must not exhaust memory.
  size_t maxStringBytes = size_t{16} << 20;
  // Memory of the runner's Lua state; a rule whose allocation would pass it
  // fails with a memory error (counted as a failed rule).
  size_t maxMemory = size_t{256} << 20;
  // Both optional: without them waf.ip2loc answers empty texts and
  // waf.checkTurnstile lets every request pass.
  std::shared_ptr<const GeoIp> geoip;
  std::shared_ptr<Turnstile> turnstile;
};

class RuleRunner {
 public:
  explicit RuleRunner(RunnerOptions options = {});
  ~RuleRunner();
  RuleRunner(const RuleRunner&) = delete;
  RuleRunner& operator=(const RuleRunner&) = delete;

  // Runs the rules of `ruleIds` found in `rules`, in that order, until one
  // blocks. Ids missing from the set are skipped. A rule that fails or runs
  // over budget counts as no match and is logged once per rule and set.
  // Never throws.
  Verdict inspect(const RuleSet& rules, const std::vector<int64_t>& ruleIds,
                  const RequestView& req);

  void setGeoIp(std::shared_ptr<const GeoIp> geoip);

  // Counters for tests and statistics.
  struct Counters {
    uint64_t runs = 0, errors = 0, overBudget = 0;
    uint64_t tablesBuilt = 0;  // lazily built request tables
    uint64_t verdictHits = 0;  // values a walk passed over, having passed its check before
  };
  const Counters& counters() const { return counters_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Counters counters_;
};

}  // namespace zelta::engine
