#pragma once
// The challenge store: challenge id -> no-picture marker or rotation angle.
// Least-recently-used eviction at capacity; each entry expires a fixed time
// after it was last written. Internally locked.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/result.h"

namespace zelta::tessel {

struct Challenge {
  bool hasAngle = false;  // false: the no-picture marker set by info
  int angle = 0;
};

class ChallengeStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ChallengeStore(size_t capacity, std::chrono::steady_clock::duration ttl, Clock clock = nullptr);

  // Stores the value under the id, restarting its life.
  Status set(const std::string& id, Challenge value);
  // Replaces the value of a live id, restarting its life; false when the id is
  // absent or expired (nothing is stored then).
  bool update(const std::string& id, Challenge value);
  // The live value of the id, which becomes the most recently used.
  std::optional<Challenge> get(const std::string& id);
  // Reads and removes the id in one locked step.
  std::optional<Challenge> take(const std::string& id);
  size_t size() const;

 private:
  struct Entry {
    std::string id;
    Challenge value;
    std::chrono::steady_clock::time_point expires;
  };
  using List = std::list<Entry>;

  std::chrono::steady_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  const size_t capacity_;
  const std::chrono::steady_clock::duration ttl_;
  const Clock clock_;
  mutable std::mutex mu_;
  List order_;  // most recently used first
  std::unordered_map<std::string, List::iterator> index_;
};

}  // namespace zelta::tessel
