/*
 * Keeps a bounded table of per-client counters and deadlines, split into shards that each have
 * their own lock and map. A key's hash picks its shard, so one lock covers everything known about
 * that key. Counting and marking create missing entries, pruning a full shard first, while queries
 * create nothing. Bans builds on this by counting strikes and turning a full count into a
 * deadline.
 */
#include "engine/guard/address_book.h"

#include <functional>
#include <mutex>
#include <unordered_map>

namespace zelta::engine {

namespace {
// The shard array carries no length of its own, so allocation, hashing and the loops must all use
// this constant.
constexpr std::size_t kShards = 32;
}

struct AddressBook::Shard {
  // A default until lies in the past for practical purposes, so a key that was merely counted does
  // not read as marked.
  struct Entry {
    SteadyTime windowStart{};
    uint64_t events = 0;
    SteadyTime until{};
    SteadyTime touched{};
  };
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> map;

  // Makes room: first the entries that have nothing left to say.
  void prune(std::size_t max, SteadyTime now) {
    // Callers insert one entry right after this, so leaving fewer than max keeps the shard within
    // max.
    if (map.size() < max) return;
    for (auto it = map.begin(); it != map.end();)
      it = it->second.until <= now && it->second.touched + std::chrono::minutes(10) <= now
               ? map.erase(it)
               : std::next(it);
    // Still full (a flood of distinct clients): drop an eighth, in no
    // particular order, so that each insert stays cheap.
    if (map.size() >= max) {
      // With the default of 200,000 entries a shard holds 6,250, so 781 are dropped at once and
      // the next 780 inserts need no scan.
      std::size_t drop = std::max<std::size_t>(max / 8, 1);
      for (auto it = map.begin(); it != map.end() && drop > 0; --drop) it = map.erase(it);
    }
  }
};

// The floor of 16 per shard wins over a small limit: asking for 100 entries allows up to 32 * 16 =
// 512.
AddressBook::AddressBook(std::size_t maxEntries)
    : shards_(new Shard[kShards]), perShard_(std::max<std::size_t>(maxEntries / kShards, 16)) {}

AddressBook::~AddressBook() = default;

static std::size_t shardOf(std::string_view key) { return std::hash<std::string_view>{}(key) % kShards; }

uint64_t AddressBook::count(std::string_view key, SteadyTime now,
                            std::chrono::milliseconds window) {
  Shard& sh = shards_[shardOf(key)];
  std::lock_guard lk(sh.mu);
  auto it = sh.map.find(std::string(key));
  if (it == sh.map.end()) {
    sh.prune(perShard_, now);
    it = sh.map.emplace(std::string(key), Shard::Entry{}).first;
  }
  auto& e = it->second;
  // The window is fixed, not sliding: it opens at the first event and later events do not extend
  // it.
  if (e.events == 0 || now - e.windowStart >= window) {
    e.windowStart = now;
    e.events = 0;
  }
  e.touched = now;
  return ++e.events;
}

void AddressBook::mark(std::string_view key, SteadyTime until) {
  Shard& sh = shards_[shardOf(key)];
  std::lock_guard lk(sh.mu);
  auto now = std::chrono::steady_clock::now();
  auto it = sh.map.find(std::string(key));
  if (it == sh.map.end()) {
    sh.prune(perShard_, now);
    it = sh.map.emplace(std::string(key), Shard::Entry{}).first;
  }
  it->second.until = until;
  // A zero count makes the next count() open a new window.
  it->second.events = 0;
  it->second.touched = now;
}

bool AddressBook::marked(std::string_view key, SteadyTime now) const {
  Shard& sh = shards_[shardOf(key)];
  std::lock_guard lk(sh.mu);
  auto it = sh.map.find(std::string(key));
  return it != sh.map.end() && it->second.until > now;
}

void AddressBook::unmark(std::string_view key) {
  Shard& sh = shards_[shardOf(key)];
  std::lock_guard lk(sh.mu);
  sh.map.erase(std::string(key));
}

void AddressBook::clear() {
  // Locks one shard at a time, so a key added meanwhile to a shard already passed survives.
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lk(shards_[i].mu);
    shards_[i].map.clear();
  }
}

std::size_t AddressBook::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lk(shards_[i].mu);
    n += shards_[i].map.size();
  }
  return n;
}

// With a threshold of 3, the first two strikes in a window return false and the third sets the
// ban. A threshold of 0 turns bans off.
bool Bans::strike(std::string_view ip, SteadyTime now, unsigned threshold,
                  std::chrono::milliseconds window, std::chrono::milliseconds banTime) {
  if (threshold == 0) return false;
  if (book_.count(ip, now, window) < threshold) return false;
  book_.mark(ip, now + banTime);
  return true;
}

}  // namespace zelta::engine
