#pragma once
// Choosing an upstream server for a request: weights, the kind of the site's
// upstream group, and which servers are down for a while after failing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/upstream/upstream_group.h"

namespace zelta::engine {

// Whether one upstream server may be tried now. Shared by every thread that
// talks to the server; lock-free, since each connection attempt touches it.
//
// Failures are counted within a window of `failTimeout` that starts at the
// first one; `maxFails` of them take the server out for `failTimeout`. After
// that it is tried again on probation: one more failure takes it out at once,
// the first success makes it fully healthy. `maxFails` 0 never takes a
// server out.
class ServerHealth {
 public:
  using Clock = std::chrono::steady_clock;

  bool usable(Clock::time_point now) const;
  void failed(Clock::time_point now, unsigned maxFails, Clock::duration failTimeout);
  void succeeded();

 private:
  // Window start in milliseconds of the clock, probation flag and failure
  // count packed into one word, so that one compare-and-swap updates them
  // together.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::int64_t> downUntilMs_{0};
};

// Picks servers for one site's upstream group. Several threads may call
// pick() at once; it holds a small lock for the few steps of the choice, and
// calls `usable` under it, so `usable` must be quick and must not call back.
class Balancer {
 public:
  // `ids` name the servers for the client hash ("host:port"); a server keeps
  // its clients across changes of the list as long as its id stays. Without
  // ids the position stands in.
  Balancer(BalanceKind kind, std::vector<int> weights, std::vector<std::string> ids = {});
  explicit Balancer(const UpstreamGroup& group);

  // The index of the server for a request from `clientKey` (the client
  // address; read only for the client hash), among those for which `usable`
  // says yes. When none is usable every server is a candidate, so a request
  // still goes somewhere and a recovered server is found again. -1 only when
  // there are no servers.
  int pick(std::string_view clientKey, const std::function<bool(std::size_t)>& usable);

  // The same for a retry within one request: the servers in `tried` (those
  // it already failed on) are never chosen. When every other server is down
  // one of them is still returned, since the alternative is an error answer;
  // -1 when no untried server is left.
  int pickExcept(std::string_view clientKey, const std::function<bool(std::size_t)>& usable,
                 std::span<const int> tried);

  BalanceKind kind() const { return kind_; }
  std::size_t size() const { return weights_.size(); }

 private:
  int choose(std::string_view clientKey, const std::function<bool(std::size_t)>& candidate);
  int roundRobin(const std::function<bool(std::size_t)>& candidate);
  int clientHash(std::string_view clientKey,
                 const std::function<bool(std::size_t)>& candidate) const;

  BalanceKind kind_;
  std::vector<std::int64_t> weights_;
  std::vector<std::uint64_t> seeds_;  // per-server hash seed, from its id
  std::mutex mu_;
  std::vector<std::int64_t> current_;  // round robin state, under mu_
};

}  // namespace zelta::engine
