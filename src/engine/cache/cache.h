#pragma once
// The CDN cache of one engine process: shared by every I/O thread, kept
// across configuration reloads, and found again on disk after a restart.
//
// Answers live in memory first, bounded by bytes with least-recently-used
// eviction; what memory evicts goes to files under the cache folder, bounded
// by bytes as well. The keys are split over shards with a lock each, held
// only for map work: files are written, read and removed by one thread of
// the cache, so no caller ever waits on the disk.
//
// A request's way through it (see docs/engine.md, "CDN cache"):
//   key = cache.keyFor(host, target, requestHeaders);
//   auto r = cache.lookupOrJoin(key, waiter, use);
//   Hit    -> answer r.entry
//   Leader -> fetch; if judgeAnswer() says store, collect the body up to
//             maxObject() and r.lead.complete(...), else r.lead.abandon()
//   Wait   -> `waiter` is called once, from another thread, with the entry
//             or with null (fetch it yourself)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/cache/cache_entry.h"
#include "engine/cache/cacheability.h"
#include "engine/cache/purge.h"

namespace zelta::engine {

struct CacheOptions {
  size_t memoryBytes = size_t(256) << 20;
  size_t diskBytes = size_t(1) << 30;
  std::string dir;  // the cache folder; empty: memory only
  size_t maxObject = size_t(8) << 20;
  unsigned shards = 16;
};

struct CacheCounters {
  uint64_t hits = 0;    // answers given from the cache (memory or disk)
  uint64_t misses = 0;  // lookups that made the caller the leader
  uint64_t memoryBytes = 0;
  uint64_t diskBytes = 0;  // files written or being written
  uint64_t memoryEntries = 0;
  uint64_t diskEntries = 0;
  uint64_t evictions = 0;   // entries that left memory or disk to make room
  uint64_t diskErrors = 0;  // files that could not be written or read back
};

class Cache;

// The leader's duty for one key: complete() or abandon(); dropping it
// without either abandons, so the followers are never left waiting.
class CacheLead {
 public:
  CacheLead() = default;
  CacheLead(CacheLead&& o) noexcept : cache_(o.cache_), key_(std::move(o.key_)) {
    o.cache_ = nullptr;
  }
  CacheLead& operator=(CacheLead&& o) noexcept;
  ~CacheLead() { abandon(); }

  explicit operator bool() const { return cache_ != nullptr; }
  const std::string& key() const { return key_; }

  // Stores the answer and hands it to the followers; see Cache::complete.
  std::shared_ptr<const CacheEntry> complete(int status, CacheHeaders headers, std::string body,
                                             std::chrono::seconds ttl,
                                             const CacheHeaders& requestHeaders);
  // Tells the followers to fetch for themselves.
  void abandon();

 private:
  friend class Cache;
  CacheLead(Cache* c, std::string key) : cache_(c), key_(std::move(key)) {}
  Cache* cache_ = nullptr;
  std::string key_;
};

class Cache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Waiter = std::function<void(std::shared_ptr<const CacheEntry>)>;

  // Reads the index of the cache folder (dropping expired and unreadable
  // files), which costs a read of each file's head. A null clock reads the
  // system clock.
  explicit Cache(CacheOptions options, Clock clock = nullptr);
  // Finishes the file work already queued.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The key of a request: its host (lower case, no port), its target (path
  // and query, as sent) and, once an answer of that target named Vary
  // headers, their normalised values in this request.
  std::string keyFor(std::string_view host, std::string_view target,
                     const CacheHeaders& requestHeaders) const;

  enum class Outcome { Hit, Leader, Wait };
  struct Lookup {
    Outcome outcome = Outcome::Leader;
    std::shared_ptr<const CacheEntry> entry;  // Hit
    CacheLead lead;                           // Leader
  };
  // A fresh entry (Hit); else, when nobody fetches `key`, makes the caller
  // its leader (Leader); else keeps `waiter` until the leader is done or the
  // entry is read from disk (Wait). `waiter` is kept only for Wait, and then
  // called exactly once, never from inside this call. With CacheUse::Refresh
  // a held entry is passed over.
  Lookup lookupOrJoin(const std::string& key, Waiter waiter, CacheUse use = CacheUse::Lookup);

  // The leader's answer for `key`, kept for `ttl` (a 404 at most a minute)
  // under the key that its Vary headers and `requestHeaders` give. Waiters
  // get the entry when it is their variant, else null. An answer that
  // judgeAnswer() refuses or whose body exceeds maxObject() is not kept (the
  // waiters get null). Hop-by-hop headers and Content-Length are dropped.
  std::shared_ptr<const CacheEntry> complete(const std::string& key, int status,
                                             CacheHeaders headers, std::string body,
                                             std::chrono::seconds ttl,
                                             const CacheHeaders& requestHeaders);
  // The leader gives up: its waiters get null.
  void abandon(const std::string& key);

  // Removes the entries of `host` whose target starts with `prefix` (empty:
  // all of the host's) from memory and disk; the number of keys removed.
  // Fetches under way for such keys still answer their waiters, but are not
  // kept.
  size_t purge(std::string_view host, std::string_view prefix);
  size_t purgeAll();
  size_t purge(const PurgeRequest& r) { return r.all ? purgeAll() : purge(r.host, r.prefix); }

  CacheCounters counters() const;
  size_t maxObject() const { return options_.maxObject; }

  // Waits until the file work queued so far is done.
  void flush();

 private:
  struct Shard;
  struct Disk;
  struct Evicted;

  Shard& shardOf(std::string_view key) const;
  void insertMemory(Shard& s, const std::string& key, std::shared_ptr<const CacheEntry> e);
  void dropDisk(Shard& s, const std::string& key);
  void toDisk(Shard& s, const std::string& key, std::shared_ptr<const CacheEntry> e);
  void finish(const std::string& key, std::shared_ptr<const CacheEntry> entry);
  void scanDisk();
  void diskLoad(size_t shard, const std::string& key, uint64_t version);
  void diskWrite(size_t shard, const std::string& key, uint64_t version,
                 std::shared_ptr<const CacheEntry> e);
  std::string fileOf(std::string_view key) const;
  std::chrono::system_clock::time_point now() const;

  CacheOptions options_;
  Clock clock_;
  size_t memoryShare_ = 0, diskShare_ = 0;
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<Disk> disk_;

  std::atomic<uint64_t> hits_{0}, misses_{0}, evictions_{0}, diskErrors_{0};
  std::atomic<uint64_t> memoryBytes_{0}, diskBytes_{0}, memoryEntries_{0}, diskEntries_{0};
  std::atomic<uint64_t> version_{0};
};

}  // namespace zelta::engine
