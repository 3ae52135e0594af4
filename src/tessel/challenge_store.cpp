/*
 * Keeps challenges in a list ordered by use, with a hash index from id to list node, both under
 * one mutex. Writes and successful gets bring an entry to the front, so the back is what a new id
 * pushes out at capacity. Expiry is tested only when update, get or take meets an entry, so size()
 * may count expired ones.
 */
#include "tessel/challenge_store.h"

namespace zelta::tessel {

ChallengeStore::ChallengeStore(size_t capacity, std::chrono::steady_clock::duration ttl,
                               Clock clock)
    : capacity_(capacity), ttl_(ttl), clock_(std::move(clock)) {
  index_.reserve(capacity);
}

Status ChallengeStore::set(const std::string& id, Challenge value) {
  if (capacity_ == 0) return fail("cache: capacity is zero");
  auto expires = now() + ttl_;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    it->second->value = value;
    it->second->expires = expires;
    // Relinks the node in place, so the iterator in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return {};
  }
  if (index_.size() >= capacity_) {
    // The index goes first: its key is read from the node that pop_back destroys.
    index_.erase(order_.back().id);
    order_.pop_back();
  }
  order_.push_front(Entry{id, value, expires});
  index_.emplace(id, order_.begin());
  return {};
}

bool ChallengeStore::update(const std::string& id, Challenge value) {
  auto t = now();
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  if (t >= it->second->expires) {
    order_.erase(it->second);
    index_.erase(it);
    return false;
  }
  it->second->value = value;
  it->second->expires = t + ttl_;
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

std::optional<Challenge> ChallengeStore::get(const std::string& id) {
  auto t = now();
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  if (t >= it->second->expires) {
    order_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  // Leaves expires alone, so reading does not prolong a life.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

std::optional<Challenge> ChallengeStore::take(const std::string& id) {
  auto t = now();
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  // Removed before the expiry test, so an expired entry goes too and only one of two racing takes
  // can get the value.
  Entry e = std::move(*it->second);
  order_.erase(it->second);
  index_.erase(it);
  if (t >= e.expires) return std::nullopt;
  return e.value;
}

size_t ChallengeStore::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace zelta::tessel
