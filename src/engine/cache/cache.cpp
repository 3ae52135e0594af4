/*
 * Serves, stores and evicts cached answers, keeping one flight per key so that concurrent requests
 * share a fetch. A key leads to one shard, whose lock guards its memory index, disk index, flights
 * and Vary lists. lookupOrJoin() opens a flight; complete(), abandon() or diskLoad() closes it and
 * calls the waiters once the lock is free. insertMemory() pushes old entries out through toDisk(),
 * which indexes them at once and queues the write. Each disk entry carries a version, by which a
 * finished job tells whether the index still means its file.
 */
#include "engine/cache/cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "engine/cache/cache_rules.h"

namespace zelta::engine {

namespace fs = std::filesystem;

namespace {

// A 404 is kept briefly whatever the entry says, so a page published later
// shows soon.
constexpr std::chrono::seconds kMaxNotFoundTtl{60};

// Only the caller's name is lowered, so the table must stay in lower case. The sizes are compared
// first because std::equal reads as many characters of `name` as the table entry has.
bool isHopByHop(std::string_view name) {
  static const char* const kNames[] = {"connection", "keep-alive",     "proxy-connection",
                                       "te",         "trailer",        "transfer-encoding",
                                       "upgrade",    "content-length", "proxy-authenticate"};
  for (const char* n : kNames) {
    std::string_view sv(n);
    if (sv.size() == name.size() &&
        std::equal(sv.begin(), sv.end(), name.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      return true;
  }
  return false;
}

// The key without its Vary part. With no newline find() gives npos, and substr() then returns the
// whole key.
std::string_view baseOf(std::string_view key) {
  return key.substr(0, key.find('\n'));
}

// The host and the target of a key ("host target\n...").
std::pair<std::string_view, std::string_view> splitKey(std::string_view key) {
  std::string_view base = baseOf(key);
  auto sp = base.find(' ');
  if (sp == std::string_view::npos) return {base, {}};
  return {base.substr(0, sp), base.substr(sp + 1)};
}

// Keeps the first 16 bytes of the digest, which gives 32 hex digits.
std::string hexSha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 16 && i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Reads at most `limit` bytes; a shorter file still returns true, so the caller checks the size. A
// 100000-byte file without a limit gives 65536 bytes in the loop, then a short read that ends it,
// whose 34464 bytes are appended afterwards.
bool readFile(const fs::path& p, std::string& out, size_t limit = SIZE_MAX) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buf[65536];
  while (out.size() < limit && in.read(buf, std::min<size_t>(sizeof buf, limit - out.size())))
    out.append(buf, in.gcount());
  if (in.bad()) return false;
  // Skipped when the limit was reached: the last block is then already in `out`, and gcount()
  // would append it twice.
  if (out.size() < limit) out.append(buf, in.gcount());
  return true;
}

}  // namespace

// Everything here is guarded by `m`. Each index entry holds the iterator of its own node in the
// matching list, so both must be added and erased together, with the byte totals.
struct Cache::Shard {
  struct Mem {
    std::shared_ptr<const CacheEntry> e;
    std::list<std::string>::iterator lru;
    size_t charge = 0;
  };
  struct OnDisk {
    // Names one write of this key. A job that carries another version is out of date and must
    // leave this entry alone.
    uint64_t version = 0;
    size_t size = 0;
    CacheEntry::Time expiresAt;
    // The entry while its file is being written: still served from memory.
    std::shared_ptr<const CacheEntry> pending;
    std::list<std::string>::iterator lru;
  };
  struct Flight {
    std::vector<Waiter> waiters;
    // Set by a purge while the flight is open, so that what arrives later is not stored.
    bool purged = false;
    uint64_t diskVersion = 0;  // non-zero: a read of that file, not a leader
  };

  std::mutex m;
  std::unordered_map<std::string, Mem> mem;
  std::list<std::string> memLru;  // most recent first
  size_t memBytes = 0;
  std::unordered_map<std::string, OnDisk> disk;
  std::list<std::string> diskLru;
  size_t diskBytes = 0;
  // A key's presence alone means that somebody is at work on it, even with no waiters.
  std::unordered_map<std::string, Flight> flights;
  // The Vary names last seen for a host and target.
  std::unordered_map<std::string, std::vector<std::string>> vary;
};

// The thread that does the file work, in the order it was asked for: a
// write, a later removal and a rewrite of one file never overtake each
// other.
struct Cache::Disk {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::thread thread;
  // Bytes of entries waiting to be written; past a bound an entry that
  // memory evicts is dropped rather than queued, so a slow disk cannot make
  // the cache hold unbounded memory.
  std::atomic<size_t> queuedBytes{0};
  size_t maxQueued = 0;

  // Callers may hold a shard's lock here, so the order is shard lock first, queue lock second.
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(m);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  void run() {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || !jobs.empty(); });
      // Checked instead of `stop`, so a stop still runs the jobs left in the queue before the
      // thread ends.
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // Jobs take shard locks and may post further jobs; holding the queue's lock across them
      // would deadlock with a caller that posts under its shard's lock.
      lk.unlock();
      job();
      lk.lock();
    }
  }
};

CacheLead& CacheLead::operator=(CacheLead&& o) noexcept {
  if (this != &o) {
    // The key led until now is given up first, or its waiters would never be called.
    abandon();
    cache_ = o.cache_;
    key_ = std::move(o.key_);
    o.cache_ = nullptr;
  }
  return *this;
}

std::shared_ptr<const CacheEntry> CacheLead::complete(int status, CacheHeaders headers,
                                                      std::string body, std::chrono::seconds ttl,
                                                      const CacheHeaders& requestHeaders) {
  if (!cache_) return nullptr;
  // Emptying cache_ first makes the duty end once: a second call, or the destructor, finds null
  // and does nothing.
  Cache* c = std::exchange(cache_, nullptr);
  return c->complete(key_, status, std::move(headers), std::move(body), ttl, requestHeaders);
}

void CacheLead::abandon() {
  if (Cache* c = std::exchange(cache_, nullptr)) c->abandon(key_);
}

Cache::Cache(CacheOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)) {
  if (options_.shards == 0) options_.shards = 1;
  // With the default options a shard gets 256 MiB / 16 = 16 MiB of memory and 1 GiB / 16 = 64 MiB
  // of disk. A share of 0 for the disk turns the file side off.
  memoryShare_ = options_.memoryBytes / options_.shards;
  diskShare_ = options_.dir.empty() ? 0 : options_.diskBytes / options_.shards;
  shards_ = std::make_unique<Shard[]>(options_.shards);
  disk_ = std::make_unique<Disk>();
  // At least 64 MiB, otherwise a quarter of the memory bound: 1 GiB of memory allows 256 MiB of
  // queued writes.
  disk_->maxQueued = std::max<size_t>(size_t(64) << 20, options_.memoryBytes / 4);
  // Runs before the thread starts, so the scan can fill the shards without locks and remove files
  // directly.
  if (diskShare_ > 0) scanDisk();
  disk_->thread = std::thread([this] { disk_->run(); });
}

Cache::~Cache() {
  {
    std::lock_guard lk(disk_->m);
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep.
    disk_->stop = true;
  }
  disk_->cv.notify_one();
  disk_->thread.join();
}

std::chrono::system_clock::time_point Cache::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

Cache::Shard& Cache::shardOf(std::string_view key) const {
  // Hashes the base only, so every variant of a target shares a shard with its Vary list.
  // complete() relies on this when it stores under a key other than the one it was given.
  size_t h = std::hash<std::string_view>()(baseOf(key));
  return shards_[h % options_.shards];
}

std::string Cache::fileOf(std::string_view key) const {
  // The first two digits name the folder and the other 30 the file; atHome in scanDisk() checks
  // the same split.
  std::string h = hexSha256(key);
  return (fs::path(options_.dir) / h.substr(0, 2) / h.substr(2)).string();
}

std::string Cache::keyFor(std::string_view host, std::string_view target,
                          const CacheHeaders& requestHeaders) const {
  std::string key = cacheHost(host);
  key += ' ';
  key += target;
  Shard& s = shardOf(key);
  std::vector<std::string> names;
  {
    std::lock_guard lk(s.m);
    auto it = s.vary.find(key);
    if (it == s.vary.end()) return key;
    // Copied, so that the header values are worked out after the lock is released.
    names = it->second;
  }
  // Each name n adds "\nn:value" to "host target". complete() builds an entry's key in the same
  // form and order; a difference between the two would make variants impossible to find.
  for (const std::string& n : names) {
    key += '\n';
    key += n;
    key += ':';
    key += varyValue(requestHeaders, n);
  }
  return key;
}

// Under the shard's lock.
void Cache::dropDisk(Shard& s, const std::string& key) {
  auto it = s.disk.find(key);
  if (it == s.disk.end()) return;
  s.diskBytes -= it->second.size;
  diskBytes_ -= it->second.size;
  --diskEntries_;
  // The list node goes first, because its iterator is stored in the map node erased next.
  s.diskLru.erase(it->second.lru);
  s.disk.erase(it);
  // A write still queued for it finds the entry gone and removes its file
  // itself; this removal covers a file already written.
  disk_->post([file = fileOf(key)] {
    // With an error code, a failed removal does not throw on the disk thread.
    std::error_code ec;
    fs::remove(file, ec);
  });
}

// Under the shard's lock: an entry that memory evicts goes to a file.
void Cache::toDisk(Shard& s, const std::string& key, std::shared_ptr<const CacheEntry> e) {
  // Both copies are the same entry: complete() drops the disk one before it inserts a new answer,
  // and the other inserts take theirs from the disk entry.
  if (s.disk.count(key)) return;  // its file is already there
  size_t size = e->charge();
  // Too big for the share, expired, or too much already queued: the entry is lost and counts as an
  // eviction. An entry that does move to disk is not counted.
  if (size > diskShare_ || !e->fresh(now()) ||
      disk_->queuedBytes.load() + size > disk_->maxQueued) {
    ++evictions_;
    return;
  }
  // Ends with enough room, since `size` fits the share and an empty index holds 0 bytes.
  while (s.diskBytes + size > diskShare_ && !s.diskLru.empty()) {
    // A copy, because dropDisk() erases the list node and still needs the key for the file's name.
    std::string victim = s.diskLru.back();
    dropDisk(s, victim);
    ++evictions_;
  }
  uint64_t version = ++version_;
  s.diskLru.push_front(key);
  s.disk[key] = Shard::OnDisk{version, size, e->expiresAt, e, s.diskLru.begin()};
  s.diskBytes += size;
  diskBytes_ += size;
  ++diskEntries_;
  // Added before the job is posted, so diskWrite() cannot subtract it first.
  disk_->queuedBytes += size;
  size_t shard = &s - shards_.get();
  disk_->post([this, shard, key, version, e = std::move(e)] { diskWrite(shard, key, version, e); });
}

// Under the shard's lock.
void Cache::insertMemory(Shard& s, const std::string& key, std::shared_ptr<const CacheEntry> e) {
  // A replaced entry leaves the totals before the new one is added, so a key is counted once.
  if (auto it = s.mem.find(key); it != s.mem.end()) {
    s.memBytes -= it->second.charge;
    memoryBytes_ -= it->second.charge;
    --memoryEntries_;
    s.memLru.erase(it->second.lru);
    s.mem.erase(it);
  }
  size_t charge = e->charge();
  s.memLru.push_front(key);
  s.mem[key] = Shard::Mem{std::move(e), s.memLru.begin(), charge};
  s.memBytes += charge;
  memoryBytes_ += charge;
  ++memoryEntries_;
  // The new entry is at the front and so goes last. If it exceeds the share by itself it is
  // evicted here too, while the caller's own pointer stays valid.
  while (s.memBytes > memoryShare_ && !s.memLru.empty()) {
    auto it = s.mem.find(s.memLru.back());
    std::shared_ptr<const CacheEntry> victim = std::move(it->second.e);
    s.memBytes -= it->second.charge;
    memoryBytes_ -= it->second.charge;
    --memoryEntries_;
    s.memLru.pop_back();
    // Copied before the node that owns the key is erased; toDisk() still needs it.
    std::string vkey = it->first;
    s.mem.erase(it);
    if (diskShare_ > 0)
      toDisk(s, vkey, std::move(victim));
    else
      ++evictions_;
  }
}

// Looks in memory, then among the flights, then on disk, and last makes the caller the leader. A
// Refresh skips both indexes but still joins a flight already open.
Cache::Lookup Cache::lookupOrJoin(const std::string& key, Waiter waiter, CacheUse use) {
  Shard& s = shardOf(key);
  auto t = now();
  Lookup out;
  std::unique_lock lk(s.m);
  if (use != CacheUse::Refresh) {
    if (auto it = s.mem.find(key); it != s.mem.end()) {
      if (it->second.e->fresh(t)) {
        // splice() moves the node without invalidating its iterator, so the stored one stays
        // right.
        s.memLru.splice(s.memLru.begin(), s.memLru, it->second.lru);
        ++hits_;
        out.outcome = Outcome::Hit;
        out.entry = it->second.e;
        return out;
      }
      s.memBytes -= it->second.charge;
      memoryBytes_ -= it->second.charge;
      --memoryEntries_;
      s.memLru.erase(it->second.lru);
      s.mem.erase(it);
    }
  }
  if (auto f = s.flights.find(key); f != s.flights.end()) {
    // No counter moves yet; hits_ grows when the waiters are given an entry.
    f->second.waiters.push_back(std::move(waiter));
    out.outcome = Outcome::Wait;
    return out;
  }
  if (auto d = s.disk.find(key); d != s.disk.end()) {
    if (use == CacheUse::Refresh) {
      // left for complete() to replace
    } else if (!(t < d->second.expiresAt)) {
      dropDisk(s, key);
    } else if (d->second.pending) {
      // Held by its own pointer, because insertMemory() can evict into toDisk(), which may drop
      // disk entries to make room.
      std::shared_ptr<const CacheEntry> e = d->second.pending;
      s.diskLru.splice(s.diskLru.begin(), s.diskLru, d->second.lru);
      insertMemory(s, key, e);
      ++hits_;
      out.outcome = Outcome::Hit;
      out.entry = std::move(e);
      return out;
    } else {
      uint64_t version = d->second.version;
      s.diskLru.splice(s.diskLru.begin(), s.diskLru, d->second.lru);
      // The caller becomes a waiter of the read it starts, and so has no lead to complete. Later
      // callers join the same read instead of queueing another.
      Shard::Flight& f = s.flights[key];
      f.diskVersion = version;
      f.waiters.push_back(std::move(waiter));
      size_t shard = &s - shards_.get();
      disk_->post([this, shard, key, version] { diskLoad(shard, key, version); });
      out.outcome = Outcome::Wait;
      return out;
    }
  }
  // Creates an empty flight, which makes the next caller for this key wait.
  s.flights[key];
  ++misses_;
  out.outcome = Outcome::Leader;
  // Assigned under the shard's lock, which finish() would try to take again. That does not happen:
  // out.lead was empty, and the move empties the temporary, so neither has anything to abandon.
  out.lead = CacheLead(this, key);
  return out;
}

std::shared_ptr<const CacheEntry> Cache::complete(const std::string& key, int status,
                                                  CacheHeaders headers, std::string body,
                                                  std::chrono::seconds ttl,
                                                  const CacheHeaders& requestHeaders) {
  AnswerVerdict v = judgeAnswer(status, headers);
  // A body of exactly maxObject still passes. The flight must be closed on this path too, or its
  // waiters would hang.
  if (!v.store || body.size() > options_.maxObject || ttl.count() <= 0) {
    abandon(key);
    return nullptr;
  }
  auto e = std::make_shared<CacheEntry>();
  // The entry's key comes from this answer's Vary names, so it can differ from `key`. A first
  // fetch of "h /a" whose answer varies on n is stored as "h /a\nn:v".
  std::string base(baseOf(key));
  e->key = base;
  for (const std::string& n : v.vary) {
    e->key += '\n';
    e->key += n;
    e->key += ':';
    e->key += varyValue(requestHeaders, n);
  }
  e->status = status;
  for (auto& h : headers)
    if (!isHopByHop(h.first)) e->headers.push_back(std::move(h));
  e->body = std::move(body);
  e->storedAt = now();
  // A ttl of 3600 s becomes 60 s; one of 10 s stays.
  if (status == 404) ttl = std::min(ttl, kMaxNotFoundTtl);
  e->expiresAt = e->storedAt + ttl;
  e->vary = std::move(v.vary);

  Shard& s = shardOf(key);
  std::vector<Waiter> waiters;
  {
    std::lock_guard lk(s.m);
    // From here on keyFor() builds keys that match this answer: with the names it lists, or the
    // bare base when it lists none.
    if (e->vary.empty())
      s.vary.erase(base);
    else
      s.vary[base] = e->vary;
    bool purged = false;
    if (auto f = s.flights.find(key); f != s.flights.end()) {
      purged = f->second.purged;
      waiters = std::move(f->second.waiters);
      s.flights.erase(f);
    }
    if (!purged) {
      // Must come before the insert, which may evict the new entry at once: toDisk() would return
      // early if the old disk entry were still indexed. It also queues the old file's removal
      // ahead of the new write.
      dropDisk(s, e->key);
      insertMemory(s, e->key, e);
    }
  }
  // Waiters on another key may have sent other values for the Vary headers, so they get null.
  std::shared_ptr<const CacheEntry> forWaiters = e->key == key ? e : nullptr;
  if (forWaiters) hits_ += waiters.size();
  // Called without the lock, since a waiter may come back into the cache and the mutex is not
  // recursive.
  for (auto& w : waiters)
    if (w) w(forWaiters);
  return e;
}

void Cache::abandon(const std::string& key) {
  finish(key, nullptr);
}

void Cache::finish(const std::string& key, std::shared_ptr<const CacheEntry> entry) {
  Shard& s = shardOf(key);
  std::vector<Waiter> waiters;
  {
    std::lock_guard lk(s.m);
    auto f = s.flights.find(key);
    // Without an open flight there is nobody to tell.
    if (f == s.flights.end()) return;
    waiters = std::move(f->second.waiters);
    s.flights.erase(f);
  }
  for (auto& w : waiters)
    if (w) w(entry);
}

// On the disk thread.
void Cache::diskWrite(size_t shard, const std::string& key, uint64_t version,
                      std::shared_ptr<const CacheEntry> e) {
  Shard& s = shards_[shard];
  size_t size = e->charge();
  std::string file = fileOf(key);
  bool ok = false;
  {
    std::string data = encodeEntryFile(*e);
    // The version keeps names of separate writes apart, and scanDisk() clears this folder at the
    // next start.
    fs::path tmp =
        fs::path(options_.dir) / "tmp" / (hexSha256(key) + "." + std::to_string(version));
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      // Closing flushes the rest, and a failure there shows only in the stream's state, so `ok` is
      // read afterwards.
      out.close();
      ok = static_cast<bool>(out);
    }
    // Written whole under another name first, so a reader or a restart never
    // sees half a file under the entry's name.
    if (ok) {
      fs::rename(tmp, file, ec);
      ok = !ec;
    }
    if (!ok) fs::remove(tmp, ec);
  }
  // The same amount toDisk() added, as the entry is const.
  disk_->queuedBytes -= size;
  bool keep = false;
  {
    std::lock_guard lk(s.m);
    auto it = s.disk.find(key);
    // Without a match the entry was dropped, and dropDisk() has already taken its bytes off the
    // totals.
    if (it != s.disk.end() && it->second.version == version) {
      if (ok) {
        // Frees the memory copy; lookups on disk now go through diskLoad().
        it->second.pending.reset();
        keep = true;
      } else {
        s.diskBytes -= it->second.size;
        diskBytes_ -= it->second.size;
        --diskEntries_;
        s.diskLru.erase(it->second.lru);
        s.disk.erase(it);
      }
    }
  }
  if (!ok) {
    // Only the first disk error is logged; later ones are just counted.
    if (diskErrors_++ == 0) log::info("cache: cannot write {}", file);
  } else if (!keep) {
    // Purged or evicted while it was written; a newer version of the key
    // writes its file later, in order.
    std::error_code ec;
    fs::remove(file, ec);
  }
}

// On the disk thread.
void Cache::diskLoad(size_t shard, const std::string& key, uint64_t version) {
  Shard& s = shards_[shard];
  std::string data;
  std::shared_ptr<const CacheEntry> entry;
  std::string file = fileOf(key);
  if (readFile(file, data)) {
    // The key is compared because the file's name holds only a shortened hash of it.
    if (auto e = decodeEntryFile(data); e && e->key == key && e->fresh(now()))
      entry = std::make_shared<const CacheEntry>(std::move(*e));
  }
  std::vector<Waiter> waiters;
  {
    std::lock_guard lk(s.m);
    auto d = s.disk.find(key);
    bool current = d != s.disk.end() && d->second.version == version;
    // When the index has moved on, the file's state says nothing about the present entry, so that
    // one stays.
    if (!entry && current) {
      if (diskErrors_++ == 0) log::info("cache: dropped unreadable file {}", file);
      dropDisk(s, key);
    }
    auto f = s.flights.find(key);
    // Versions start at 1, so a leader's flight, with its 0, is never closed by a read.
    if (f != s.flights.end() && f->second.diskVersion == version) {
      if (!current || f->second.purged) entry = nullptr;
      waiters = std::move(f->second.waiters);
      s.flights.erase(f);
    }
    if (entry) {
      // The disk entry stays, so a later eviction from memory needs no new write.
      insertMemory(s, key, entry);
      hits_ += waiters.size();
    }
  }
  // These run on the disk thread, so a slow waiter holds up the file work behind it.
  for (auto& w : waiters)
    if (w) w(entry);
}

// Rebuilds the disk index from the heads alone; bodies and checksums are read when an entry is
// asked for.
void Cache::scanDisk() {
  std::error_code ec;
  fs::path root(options_.dir);
  fs::create_directories(root / "tmp", ec);
  if (ec) {
    log::info("cache: cannot create {}: {}", (root / "tmp").string(), ec.message());
    return;
  }
  // Files of writes that a stop cut short.
  for (auto& f : fs::directory_iterator(root / "tmp", ec))
    fs::remove(f.path(), ec);

  struct Found {
    std::string key;
    EntryHead head;
  };
  std::vector<std::vector<Found>> perShard(options_.shards);
  auto t = now();
  // Only a file under its key's own name can be replaced or removed later.
  auto atHome = [](const fs::path& p, const std::string& key) {
    std::string h = hexSha256(key);
    return p.filename() == h.substr(2) && p.parent_path().filename() == h.substr(0, 2);
  };
  for (auto& dir : fs::directory_iterator(root, ec)) {
    std::string name = dir.path().filename().string();
    // Also skips "tmp", whose name has three characters.
    if (!dir.is_directory() || name.size() != 2) continue;
    std::error_code ec2;
    for (auto& f : fs::directory_iterator(dir.path(), ec2)) {
      bool keep = false;
      std::string first;
      std::error_code ec3;
      uint64_t size = f.file_size(ec3);
      // The first 8 bytes tell how long the head is, and the second read fetches just that much.
      if (!ec3 && readFile(f.path(), first, 8)) {
        size_t need = entryHeadLength(first);
        std::string head;
        if (need > 0 && readFile(f.path(), head, need)) {
          if (auto h = decodeEntryHead(head);
              h && h->fileSize == size && t < h->expiresAt && atHome(f.path(), h->key)) {
            size_t idx = std::hash<std::string_view>()(baseOf(h->key)) % options_.shards;
            // Braces evaluate left to right, so the key is copied before the head is moved from.
            perShard[idx].push_back({h->key, std::move(*h)});
            keep = true;
          }
        }
      }
      // Deletes whatever failed a check, so nothing else may be kept in these two-character
      // folders.
      if (!keep) fs::remove(f.path(), ec3);
    }
  }
  for (size_t i = 0; i < options_.shards; ++i) {
    Shard& s = shards_[i];
    auto& found = perShard[i];
    // Oldest first, so the newest end up at the front of the order.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.head.storedAt < b.head.storedAt; });
    for (Found& f : found) {
      // The file's own size stands in for the charge it had when written.
      size_t size = f.head.fileSize + 256;
      s.diskLru.push_front(f.key);
      // No entry is pending, so the first lookup reads the file.
      s.disk[f.key] = Shard::OnDisk{++version_, size, f.head.expiresAt, nullptr, s.diskLru.begin()};
      s.diskBytes += size;
      diskBytes_ += size;
      ++diskEntries_;
      std::string base(baseOf(f.key));
      // Without this keyFor() would give the bare base and miss the variants. In this order the
      // newest list wins.
      if (!f.head.vary.empty()) s.vary[base] = f.head.vary;
    }
    // The share may be smaller than in the last run; the oldest files go until the rest fit.
    while (s.diskBytes > diskShare_ && !s.diskLru.empty()) {
      std::string victim = s.diskLru.back();
      auto it = s.disk.find(victim);
      s.diskBytes -= it->second.size;
      diskBytes_ -= it->second.size;
      --diskEntries_;
      s.diskLru.pop_back();
      s.disk.erase(it);
      fs::remove(fileOf(victim), ec);
    }
  }
}

// Variants go with their target, as only the base is matched. The prefix is plain text: "/img"
// covers "/img/a" and "/imgs" alike. Shards are locked in turn, so entries stored meanwhile in one
// already passed remain.
size_t Cache::purge(std::string_view host, std::string_view prefix) {
  std::string h = cacheHost(host);
  auto matches = [&](std::string_view key) {
    auto [kh, target] = splitKey(key);
    return kh == h && target.starts_with(prefix);
  };
  size_t count = 0;
  for (size_t i = 0; i < options_.shards; ++i) {
    Shard& s = shards_[i];
    std::lock_guard lk(s.m);
    // A key held both in memory and on disk counts once.
    std::unordered_set<std::string> gone;
    for (auto it = s.mem.begin(); it != s.mem.end();) {
      if (matches(it->first)) {
        gone.insert(it->first);
        s.memBytes -= it->second.charge;
        memoryBytes_ -= it->second.charge;
        --memoryEntries_;
        s.memLru.erase(it->second.lru);
        it = s.mem.erase(it);
      } else {
        ++it;
      }
    }
    // Collected first, because dropDisk() erases from the map being walked.
    std::vector<std::string> onDisk;
    for (auto& [key, d] : s.disk)
      if (matches(key)) onDisk.push_back(key);
    for (const std::string& key : onDisk) {
      gone.insert(key);
      dropDisk(s, key);
    }
    for (auto& [key, f] : s.flights)
      if (matches(key)) f.purged = true;
    count += gone.size();
  }
  return count;
}

size_t Cache::purgeAll() {
  size_t count = 0;
  for (size_t i = 0; i < options_.shards; ++i) {
    Shard& s = shards_[i];
    std::lock_guard lk(s.m);
    std::unordered_set<std::string> gone;
    for (auto& [key, m] : s.mem)
      gone.insert(key);
    // Subtracted rather than zeroed, since the totals cover the other shards as well.
    memoryBytes_ -= s.memBytes;
    memoryEntries_ -= s.mem.size();
    s.mem.clear();
    s.memLru.clear();
    s.memBytes = 0;
    std::vector<std::string> onDisk;
    for (auto& [key, d] : s.disk)
      onDisk.push_back(key);
    for (const std::string& key : onDisk) {
      gone.insert(key);
      dropDisk(s, key);
    }
    for (auto& [key, f] : s.flights)
      f.purged = true;
    count += gone.size();
  }
  return count;
}

// Each value is read by itself, so together they need not describe one moment.
CacheCounters Cache::counters() const {
  CacheCounters c;
  c.hits = hits_;
  c.misses = misses_;
  c.memoryBytes = memoryBytes_;
  c.diskBytes = diskBytes_;
  c.memoryEntries = memoryEntries_;
  c.diskEntries = diskEntries_;
  c.evictions = evictions_;
  c.diskErrors = diskErrors_;
  return c;
}

// Jobs run in order, so once this marker runs the earlier ones are done. Must not be called from a
// waiter that diskLoad() runs: the disk thread would wait for itself.
void Cache::flush() {
  std::promise<void> done;
  auto fut = done.get_future();
  disk_->post([&done] { done.set_value(); });
  fut.wait();
}

}  // namespace zelta::engine
