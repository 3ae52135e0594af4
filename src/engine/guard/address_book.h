#pragma once
// Per-client state that the request path keeps for a while: temporary bans,
// challenged clients, request rates. Keyed by text ("address" or
// "site|address"), sharded so that threads rarely meet on one lock, and
// bounded: a flood of distinct addresses cannot grow it without end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelta::engine {

using SteadyTime = std::chrono::steady_clock::time_point;

// Counts events per key in a fixed window and remembers an "until" moment.
class AddressBook {
 public:
  explicit AddressBook(std::size_t maxEntries = 200'000);
  ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  // Counts one event for `key` in the window that started with its first
  // event (a new window starts once `window` has passed); the count after it.
  uint64_t count(std::string_view key, SteadyTime now, std::chrono::milliseconds window);
  // Marks `key` until `until` (and restarts its count).
  void mark(std::string_view key, SteadyTime until);
  bool marked(std::string_view key, SteadyTime now) const;
  void unmark(std::string_view key);
  void clear();
  std::size_t size() const;

 private:
  struct Shard;
  std::unique_ptr<Shard[]> shards_;
  std::size_t perShard_;
};

// Bans: an address blocked `threshold` times within `window` is refused for
// `banTime`.
class Bans {
 public:
  bool banned(std::string_view ip, SteadyTime now) const { return book_.marked(ip, now); }
  // One blocked request of `ip`; true when this one started a ban.
  bool strike(std::string_view ip, SteadyTime now, unsigned threshold,
              std::chrono::milliseconds window, std::chrono::milliseconds banTime);
  void clear() { book_.clear(); }

 private:
  AddressBook book_;
};

}  // namespace zelta::engine
