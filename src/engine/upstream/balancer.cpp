#include "engine/upstream/balancer.h"

#include <algorithm>
#include <cmath>

namespace zelta::engine {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::uint64_t kCountMask = 0x7fff;
constexpr std::uint64_t kProbation = 0x8000;
constexpr std::int64_t kMaxMs = (std::int64_t{1} << 48) - 1;

std::int64_t msOf(ServerHealth::Clock::time_point t) {
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return std::clamp<std::int64_t>(ms, 0, kMaxMs);
}

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t hashText(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return mix(h);
}

}  // namespace

bool ServerHealth::usable(Clock::time_point now) const {
  return msOf(now) >= downUntilMs_.load(std::memory_order_acquire);
}

void ServerHealth::failed(Clock::time_point now, unsigned maxFails, Clock::duration failTimeout) {
  if (maxFails == 0) return;
  const std::int64_t t = msOf(now);
  const std::int64_t window =
      std::max<std::int64_t>(1, duration_cast<milliseconds>(failTimeout).count());
  std::uint64_t cur = state_.load(std::memory_order_acquire);
  std::uint64_t next;
  bool down;
  do {
    const std::uint64_t count = cur & kCountMask;
    const std::int64_t start = static_cast<std::int64_t>(cur >> 16);
    const bool fresh = count == 0 || t < start || t - start >= window;
    const std::uint64_t n = fresh ? 1 : count + 1;
    down = (cur & kProbation) != 0 || n >= maxFails;
    if (down)
      next = static_cast<std::uint64_t>(t) << 16 | kProbation;
    else
      next = static_cast<std::uint64_t>(fresh ? t : start) << 16 | std::min(n, kCountMask);
  } while (!state_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  if (!down) return;
  // Only ever moved later: a late report of an old failure must not shorten
  // the pause that a newer one started.
  std::int64_t until = std::min(t + window, kMaxMs);
  std::int64_t prev = downUntilMs_.load(std::memory_order_acquire);
  while (prev < until &&
         !downUntilMs_.compare_exchange_weak(prev, until, std::memory_order_acq_rel)) {
  }
}

void ServerHealth::succeeded() {
  // Read first: on the common healthy path this stays a shared cache line.
  if (state_.load(std::memory_order_relaxed) != 0) state_.store(0, std::memory_order_release);
}

Balancer::Balancer(BalanceKind kind, std::vector<int> weights, std::vector<std::string> ids)
    : kind_(kind) {
  weights_.reserve(weights.size());
  for (int w : weights)
    weights_.push_back(std::max(w, 1));
  current_.assign(weights_.size(), 0);
  seeds_.reserve(weights_.size());
  for (std::size_t i = 0; i < weights_.size(); ++i)
    seeds_.push_back(hashText(i < ids.size() ? ids[i] : std::to_string(i)));
}

namespace {

std::vector<int> weightsOf(const UpstreamGroup& group) {
  std::vector<int> w;
  for (const auto& s : group.servers)
    w.push_back(s.weight);
  return w;
}

std::vector<std::string> idsOf(const UpstreamGroup& group) {
  std::vector<std::string> ids;
  for (const auto& s : group.servers)
    ids.push_back(s.key);
  return ids;
}

}  // namespace

Balancer::Balancer(const UpstreamGroup& group)
    : Balancer(group.kind, weightsOf(group), idsOf(group)) {}

int Balancer::pick(std::string_view clientKey, const std::function<bool(std::size_t)>& usable) {
  int i = choose(clientKey, usable);
  if (i >= 0 || weights_.empty()) return i;
  return choose(clientKey, [](std::size_t) { return true; });
}

int Balancer::pickExcept(std::string_view clientKey, const std::function<bool(std::size_t)>& usable,
                         std::span<const int> tried) {
  auto untried = [&](std::size_t i) {
    return std::find(tried.begin(), tried.end(), static_cast<int>(i)) == tried.end();
  };
  int i = choose(clientKey, [&](std::size_t k) { return untried(k) && usable(k); });
  if (i >= 0) return i;
  return choose(clientKey, untried);
}

int Balancer::choose(std::string_view clientKey,
                     const std::function<bool(std::size_t)>& candidate) {
  if (kind_ == BalanceKind::ClientHash) return clientHash(clientKey, candidate);
  std::lock_guard lock(mu_);
  return roundRobin(candidate);
}

// nginx's smooth weighted round robin: every candidate gains its weight, the
// richest is chosen and pays the total. Weights 5,1,1 give a a b a c a a:
// the heavy server's turns are spread out rather than bunched.
int Balancer::roundRobin(const std::function<bool(std::size_t)>& candidate) {
  std::int64_t total = 0;
  int best = -1;
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    if (!candidate(i)) continue;
    current_[i] += weights_[i];
    total += weights_[i];
    if (best < 0 || current_[i] > current_[best]) best = static_cast<int>(i);
  }
  if (best >= 0) current_[best] -= total;
  return best;
}

// Weighted rendezvous hashing: each server draws a score from the client and
// its own id, scaled so that a server's share follows its weight; the highest
// score wins. Taking a server away moves only the clients it had, and each
// of them goes to its own second choice, spread over the others.
int Balancer::clientHash(std::string_view clientKey,
                         const std::function<bool(std::size_t)>& candidate) const {
  const std::uint64_t h = hashText(clientKey);
  int best = -1;
  double bestScore = 0;
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    if (!candidate(i)) continue;
    const std::uint64_t x = mix(h ^ seeds_[i]);
    const double u = (static_cast<double>(x >> 11) + 0.5) * 0x1p-53;  // in (0, 1)
    const double score = static_cast<double>(weights_[i]) / -std::log(u);
    if (best < 0 || score > bestScore) {
      best = static_cast<int>(i);
      bestScore = score;
    }
  }
  return best;
}

}  // namespace zelta::engine
