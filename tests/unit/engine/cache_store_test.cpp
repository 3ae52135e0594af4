/*
 * Drives the cache through its public calls, in memory and with a directory on disk. lookupOrJoin
 * gives an entry at once, makes the asker the leader that must fetch, or has it wait for its
 * callback, which also happens while an entry is read from disk. A leader ends the flight with
 * complete or abandon, or by dropping its lead. The helpers fill and get wrap this exchange, and a
 * hand-moved clock drives expiry. Disk tests call flush after filling the cache, before they look
 * at its files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "engine/cache/cache.h"

using namespace zelta::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Time = std::chrono::system_clock::time_point;

// The defaults give no disk space and no directory, so a test that wants files must pass both. The
// largest object is 8 MiB unless a test lowers it.
CacheOptions options(size_t memory, size_t disk = 0, std::string dir = "",
                     size_t maxObject = size_t(8) << 20) {
  CacheOptions o;
  o.memoryBytes = memory;
  o.diskBytes = disk;
  o.dir = std::move(dir);
  o.maxObject = maxObject;
  return o;
}

// A clock the test moves by hand.
struct FakeClock {
  // Atomic, so that another thread can read the clock while a test moves it.
  std::atomic<int64_t> seconds{1700000000};
  Cache::Clock fn() {
    // The function holds a pointer to this clock, so the clock must outlive the cache; the tests
    // declare it first.
    return [this] { return Time(std::chrono::seconds(seconds.load())); };
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    // The process id keeps test programs that run side by side apart, and the counter does the
    // same for directories within one program. The directory is only named and cleared here, not
    // created.
    path = fs::temp_directory_path() /
           ("zelta-cache-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
  }
  // Tests declare the directory before the cache, so the cache is destroyed first and no longer
  // uses the files when they are removed.
  ~TempDir() { fs::remove_all(path); }
};

uint64_t filesBytes(const fs::path& dir) {
  uint64_t n = 0;
  for (auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) n += f.file_size();
  return n;
}

size_t filesCount(const fs::path& dir) {
  size_t n = 0;
  // Files directly under a directory named tmp are writes still in progress, not entries, and are
  // left out so that the count can be compared with diskEntries.
  for (auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file() && f.path().parent_path().filename() != "tmp") ++n;
  return n;
}

// Blocks until a waiter is called; what it was given.
struct Waited {
  std::mutex m;
  std::condition_variable cv;
  bool called = false;
  std::shared_ptr<const CacheEntry> entry;
  Cache::Waiter waiter() {
    // The callback points back to this object, which must therefore stay alive until the call has
    // come.
    return [this](std::shared_ptr<const CacheEntry> e) {
      std::lock_guard lk(m);
      called = true;
      entry = std::move(e);
      // Notifying under the lock keeps wait from returning, and the owner from destroying the
      // condition variable, before the notify is over.
      cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lk(m);
    // The time limit turns a callback that never comes into a failed test instead of a hang. After
    // true, entry can be read without the lock, because it was written under the same mutex.
    return cv.wait_for(lk, 10s, [&] { return called; });
  }
};

// Looks `key` up and, as leader, stores `body`; the outcome seen first.
Cache::Outcome fill(Cache& c, const std::string& key, const std::string& body,
                    std::chrono::seconds ttl = 3600s) {
  auto r = c.lookupOrJoin(key, nullptr);
  // Only a leader has a lead to complete; with any other outcome nothing is stored and the body
  // goes unused.
  if (r.outcome == Cache::Outcome::Leader)
    r.lead.complete(200, {{"Content-Type", "text/plain"}}, body, ttl, {});
  return r.outcome;
}

// The entry held for `key`, read back from disk when needed; null on a miss
// (which leaves the key's flight abandoned).
std::shared_ptr<const CacheEntry> get(Cache& c, const std::string& key) {
  Waited w;
  auto r = c.lookupOrJoin(key, w.waiter());
  if (r.outcome == Cache::Outcome::Hit) return r.entry;
  if (r.outcome == Cache::Outcome::Leader) return nullptr;
  EXPECT_TRUE(w.wait());
  return w.entry;
}

}  // namespace

TEST(CacheStore, MissThenHitAndHeadersCleaned) {
  Cache c(options(1 << 20));
  std::string key = c.keyFor("WWW.Example.com:443", "/a?x=1", {});
  // The key is the host in lower case without its port, a space, then the path with its query.
  EXPECT_EQ(key, "www.example.com /a?x=1");
  auto r = c.lookupOrJoin(key, nullptr);
  ASSERT_EQ(r.outcome, Cache::Outcome::Leader);
  auto e = r.lead.complete(200,
                           {{"Content-Type", "text/plain"},
                            {"Content-Length", "5"},
                            {"Connection", "keep-alive"},
                            {"Transfer-Encoding", "chunked"}},
                           "hello", 60s, {});
  ASSERT_TRUE(e);
  auto hit = c.lookupOrJoin(key, nullptr);
  ASSERT_EQ(hit.outcome, Cache::Outcome::Hit);
  EXPECT_EQ(hit.entry->body, "hello");
  // Connection and Transfer-Encoding belong to one transfer and Content-Length follows from the
  // body, so none of them is kept with the entry.
  EXPECT_EQ(hit.entry->headers, (CacheHeaders{{"Content-Type", "text/plain"}}));
  // Another query string is another entry.
  EXPECT_EQ(c.lookupOrJoin(c.keyFor("www.example.com", "/a?x=2", {}), nullptr).outcome,
            Cache::Outcome::Leader);
  // The hit is the second lookup; the misses are the first one and the one for x=2.
  auto n = c.counters();
  EXPECT_EQ(n.hits, 1u);
  EXPECT_EQ(n.misses, 2u);
  EXPECT_EQ(n.memoryEntries, 1u);
}

TEST(CacheStore, RefusedAnswersAreNotKept) {
  Cache c(options(1 << 20, 0, "", 100));
  struct Case {
    int status;
    CacheHeaders headers;
    size_t bodySize;
  };
  const Case cases[] = {
      {200, {{"Set-Cookie", "a=1"}}, 10},
      {200, {{"Cache-Control", "private"}}, 10},
      {500, {}, 10},
      {200, {}, 101},  // over the largest object
  };
  for (const auto& k : cases) {
    auto r = c.lookupOrJoin("h /x", nullptr);
    ASSERT_EQ(r.outcome, Cache::Outcome::Leader);
    Waited follower;
    ASSERT_EQ(c.lookupOrJoin("h /x", follower.waiter()).outcome, Cache::Outcome::Wait);
    // A refused answer must still release its follower, with null, so that it can fetch for
    // itself. It must end the flight too, or the next case could not become leader for the same
    // key.
    EXPECT_FALSE(r.lead.complete(k.status, k.headers, std::string(k.bodySize, 'x'), 60s, {}));
    ASSERT_TRUE(follower.wait());
    EXPECT_FALSE(follower.entry) << k.status;
  }
  EXPECT_EQ(c.counters().memoryEntries, 0u);
}

TEST(CacheStore, ExpiryAndNotFoundCap) {
  FakeClock clock;
  Cache c(options(1 << 20), clock.fn());
  // The entry /ok lasts 120 seconds, while /gone asks for 3600 but is held to 60. The lookups fall
  // at 59, 60, 119 and 120 seconds, so an entry counts as expired in the very second its time is
  // up.
  fill(c, "h /ok", "ok", 120s);
  {
    auto r = c.lookupOrJoin("h /gone", nullptr);
    r.lead.complete(404, {}, "nope", 3600s, {});
  }
  clock.seconds += 59;
  EXPECT_EQ(c.lookupOrJoin("h /ok", nullptr).outcome, Cache::Outcome::Hit);
  EXPECT_EQ(c.lookupOrJoin("h /gone", nullptr).outcome, Cache::Outcome::Hit);
  clock.seconds += 1;  // a 404 lasts a minute at most
  EXPECT_EQ(c.lookupOrJoin("h /gone", nullptr).outcome, Cache::Outcome::Leader);
  clock.seconds += 59;
  EXPECT_EQ(c.lookupOrJoin("h /ok", nullptr).outcome, Cache::Outcome::Hit);
  clock.seconds += 1;
  EXPECT_EQ(c.lookupOrJoin("h /ok", nullptr).outcome, Cache::Outcome::Leader);
  EXPECT_EQ(c.counters().memoryEntries, 0u);
}

TEST(CacheStore, RefreshFetchesAndReplaces) {
  Cache c(options(1 << 20));
  fill(c, "h /r", "old");
  // The old entry is still good for an hour, so an ordinary lookup would hit; Refresh makes the
  // asker a leader all the same.
  auto r = c.lookupOrJoin("h /r", nullptr, CacheUse::Refresh);
  ASSERT_EQ(r.outcome, Cache::Outcome::Leader);
  r.lead.complete(200, {}, "new", 60s, {});
  auto hit = c.lookupOrJoin("h /r", nullptr);
  ASSERT_EQ(hit.outcome, Cache::Outcome::Hit);
  EXPECT_EQ(hit.entry->body, "new");
}

TEST(CacheStore, VaryKeepsOneEntryPerVariant) {
  Cache c(options(1 << 20));
  CacheHeaders gzip = {{"Accept-Encoding", "gzip, br"}};
  CacheHeaders plain = {};
  // The first answer names Vary: the key it was asked under knew nothing of
  // it, so it is stored under the variant's own key.
  std::string k1 = c.keyFor("h", "/v", gzip);
  auto r = c.lookupOrJoin(k1, nullptr);
  ASSERT_EQ(r.outcome, Cache::Outcome::Leader);
  Waited follower;
  ASSERT_EQ(c.lookupOrJoin(k1, follower.waiter()).outcome, Cache::Outcome::Wait);
  // The request headers go along with the answer because the key of the variant can only be built
  // from them once Vary is known.
  r.lead.complete(200, {{"Vary", "Accept-Encoding"}}, "zipped", 60s, gzip);
  ASSERT_TRUE(follower.wait());
  EXPECT_FALSE(follower.entry);  // it may be another variant: fetch or look again

  // The cache has now learnt that this path varies, so keyFor adds a line with the normalised
  // value. "GZIP,br" and the earlier "gzip, br" both become gzip,br and share one entry.
  std::string kg = c.keyFor("h", "/v", {{"accept-encoding", "GZIP,br"}});
  EXPECT_EQ(kg, "h /v\naccept-encoding:gzip,br");
  auto hit = c.lookupOrJoin(kg, nullptr);
  ASSERT_EQ(hit.outcome, Cache::Outcome::Hit);
  EXPECT_EQ(hit.entry->body, "zipped");

  std::string kp = c.keyFor("h", "/v", plain);
  // A request without Accept-Encoding is a variant of its own, so it misses, and storing its
  // answer must leave the zipped one in place.
  auto miss = c.lookupOrJoin(kp, nullptr);
  ASSERT_EQ(miss.outcome, Cache::Outcome::Leader);
  miss.lead.complete(200, {{"Vary", "accept-encoding"}}, "plain", 60s, plain);
  EXPECT_EQ(c.lookupOrJoin(kp, nullptr).entry->body, "plain");
  EXPECT_EQ(c.lookupOrJoin(kg, nullptr).entry->body, "zipped");
}

TEST(CacheStore, SingleFlightWithAHundredThreads) {
  // Runs once with a leader that delivers and once with one that gives up; either way the other 99
  // threads must all hear of it.
  for (bool abandon : {false, true}) {
    Cache c(options(1 << 20));
    std::atomic<int> leaders{0}, served{0}, toldToFetch{0}, done{0};
    std::atomic<bool> go{false};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> threads;
    for (int i = 0; i < 100; ++i) {
      threads.emplace_back([&] {
        // Holds the threads back until all have been created, so that their lookups come close
        // together.
        while (!go)
          std::this_thread::yield();
        auto r = c.lookupOrJoin("h /one", [&](std::shared_ptr<const CacheEntry> e) {
          (e ? served : toldToFetch)++;
          // Although done is atomic, it is changed under the mutex; otherwise the notify could
          // fall between the check and the sleep of the wait below and be lost.
          std::lock_guard lk(m);
          ++done;
          cv.notify_all();
        });
        if (r.outcome == Cache::Outcome::Leader) {
          ++leaders;
          // The upstream takes a while: every other thread arrives meanwhile.
          std::this_thread::sleep_for(200ms);
          if (abandon)
            r.lead.abandon();
          else
            r.lead.complete(200, {}, "shared", 60s, {});
        }
        if (r.outcome != Cache::Outcome::Wait) {
          // A thread that arrives after the answer was stored gets a hit and never a callback, so
          // it is counted here to keep the sum at 99.
          if (r.outcome == Cache::Outcome::Hit) ++served;
          std::lock_guard lk(m);
          ++done;
          cv.notify_all();
        }
      });
    }
    go = true;
    for (auto& t : threads)
      t.join();
    std::unique_lock lk(m);
    // Joining the threads is not enough, since a callback may run on another thread after its
    // asker has ended. The count reaches 100 when each asker has its result.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return done == 100; }));
    EXPECT_EQ(leaders, 1) << "abandon " << abandon;
    if (abandon) {
      EXPECT_EQ(toldToFetch, 99);
      EXPECT_EQ(served, 0);
      // Nobody is left leading: the next asker fetches.
      EXPECT_EQ(c.lookupOrJoin("h /one", nullptr).outcome, Cache::Outcome::Leader);
    } else {
      EXPECT_EQ(served, 99);
      EXPECT_EQ(toldToFetch, 0);
    }
  }
}

TEST(CacheStore, DroppedLeadAbandons) {
  Cache c(options(1 << 20));
  Waited w;
  {
    auto r = c.lookupOrJoin("h /x", nullptr);
    ASSERT_EQ(r.outcome, Cache::Outcome::Leader);
    ASSERT_EQ(c.lookupOrJoin("h /x", w.waiter()).outcome, Cache::Outcome::Wait);
  }  // the leader's request died without an answer
  ASSERT_TRUE(w.wait());
  EXPECT_FALSE(w.entry);
}

TEST(CacheStore, FloodStaysWithinBounds) {
  TempDir dir;
  const size_t mem = 2 << 20, disk = 4 << 20;
  Cache c(options(mem, disk, dir.path.string()));
  std::mt19937 rng(7);
  std::string body;
  for (int i = 0; i < 10000; ++i) {
    // Bodies are 200 to 3199 bytes long, about 1700 on average, so 10000 of them make some 17 MB.
    // That is far above both the 2 MiB of memory and the 4 MiB of disk, and both must evict.
    body.assign(200 + rng() % 3000, char('a' + i % 26));
    fill(c, "h /k" + std::to_string(i), body);
    auto n = c.counters();
    // Checked after every fill, because the bounds must hold all along and not just once the cache
    // has settled.
    ASSERT_LE(n.memoryBytes, mem) << i;
    ASSERT_LE(n.diskBytes, disk) << i;
  }
  c.flush();
  auto n = c.counters();
  EXPECT_GT(n.evictions, 0u);
  EXPECT_GT(n.diskEntries, 100u);
  // Compares the real sizes on disk with the bound, so the counters are not taken at their word.
  EXPECT_LE(filesBytes(dir.path), disk);
  EXPECT_EQ(filesCount(dir.path), n.diskEntries);
  // The newest keys are still there, the oldest are gone.
  EXPECT_TRUE(get(c, "h /k9999"));
  EXPECT_FALSE(get(c, "h /k0"));
}

TEST(CacheStore, EvictedEntriesComeBackFromDiskAndSurviveARestart) {
  TempDir dir;
  FakeClock clock;
  // Memory of 64 KiB holds at most three bodies of 20000 bytes, so most of the twenty filled below
  // can only be found on disk.
  CacheOptions o = options(64 << 10, 8 << 20, dir.path.string());
  o.shards = 1;
  std::string big(20000, 'b');
  {
    Cache c(o, clock.fn());
    {
      auto r = c.lookupOrJoin("h /v\naccept-encoding:gzip", nullptr);
      r.lead.complete(200, {{"Vary", "Accept-Encoding"}}, "gz", 3600s,
                      {{"Accept-Encoding", "gzip"}});
    }
    fill(c, "h /short", big, 10s);
    for (int i = 0; i < 20; ++i)
      fill(c, "h /f" + std::to_string(i), big);
    c.flush();
    EXPECT_GT(c.counters().diskEntries, 10u);
    // From disk, through the waiter, then from memory again.
    auto e = get(c, "h /f0");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body, big);
    EXPECT_EQ(c.lookupOrJoin("h /f0", nullptr).outcome, Cache::Outcome::Hit);
  }
  clock.seconds += 60;  // "/short" has expired meanwhile
  Cache again(o, clock.fn());
  EXPECT_GT(again.counters().diskEntries, 10u);
  EXPECT_EQ(again.counters().memoryEntries, 0u);
  auto e = get(again, "h /f1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, big);
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->expiresAt - e->storedAt, 3600s);
  EXPECT_FALSE(get(again, "h /short"));
  // The Vary names of a stored answer are known again after the restart.
  EXPECT_EQ(again.keyFor("h", "/v", {{"Accept-Encoding", "GZIP"}}), "h /v\naccept-encoding:gzip");
  EXPECT_EQ(get(again, "h /v\naccept-encoding:gzip")->body, "gz");
}

TEST(CacheStore, CorruptFilesAreIgnored) {
  TempDir dir;
  // Memory of 16 KiB has room for one body of 10000 bytes, so nearly all entries depend on their
  // files.
  CacheOptions o = options(16 << 10, 8 << 20, dir.path.string());
  o.shards = 1;
  std::string body(10000, 'c');
  {
    Cache c(o);
    for (int i = 0; i < 10; ++i)
      fill(c, "h /c" + std::to_string(i), body);
    c.flush();
  }
  std::vector<fs::path> files;
  for (auto& f : fs::recursive_directory_iterator(dir.path))
    if (f.is_regular_file()) files.push_back(f.path());
  ASSERT_GE(files.size(), 6u);
  // Directory order is unspecified; sorting makes the choice of damaged files repeatable.
  std::sort(files.begin(), files.end());
  fs::resize_file(files[0], 10);                          // cut: dropped by the scan
  std::ofstream(files[1], std::ios::trunc) << "garbage";  // not ours: dropped by the scan
  fs::create_directories(dir.path / "zz");
  std::ofstream(dir.path / "zz" / "stray") << "x";
  std::ofstream(dir.path / "tmp" / "half.1") << "x";  // a write cut short by a stop

  Cache c(o);
  size_t kept = c.counters().diskEntries;
  // Only the cut file and the garbage one are missing from the count. The stray file and the
  // half-written one were added after the list was made, so they are not part of it.
  EXPECT_EQ(kept, files.size() - 2);
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(dir.path / "zz" / "stray"));
  EXPECT_FALSE(fs::exists(dir.path / "tmp" / "half.1"));

  // A file damaged after the scan: its reader gets null, the entry is
  // dropped, and the next asker leads a fetch.
  {
    std::fstream f(files[2], std::ios::in | std::ios::out | std::ios::binary);
    // Twenty bytes from the end is well past the head, so size and head still look right and the
    // damage shows only when the whole file is read.
    f.seekp(-20, std::ios::end);
    f.put('X');
  }
  size_t good = 0, bad = 0;
  for (int i = 0; i < 10; ++i) {
    std::string key = "h /c" + std::to_string(i);
    Waited w;
    auto r = c.lookupOrJoin(key, w.waiter());
    // Any lead gained here is dropped with r at the end of the round, so no flight stays open.
    if (r.outcome != Cache::Outcome::Wait) continue;  // not on disk
    ASSERT_TRUE(w.wait());
    if (w.entry) {
      EXPECT_EQ(w.entry->body, body);
      ++good;
    } else {
      ++bad;
      EXPECT_EQ(c.lookupOrJoin(key, nullptr).outcome, Cache::Outcome::Leader);
    }
  }
  EXPECT_EQ(bad, 1u);
  // One file was damaged after the scan, so exactly one reader gets null and all the other kept
  // entries must read back whole.
  EXPECT_EQ(good, kept - 1);
  EXPECT_EQ(c.counters().diskErrors, 1u);
}

TEST(CacheStore, PurgeByHostAndPrefix) {
  TempDir dir;
  CacheOptions o = options(32 << 10, 8 << 20, dir.path.string());
  Cache c(o);
  std::string body(3000, 'p');
  // The path /statics begins like /static/ but lacks the second slash, so a purge of that prefix
  // must leave it alone.
  const char* paths[] = {"/static/a.css", "/static/b.js?v=1", "/static/img/c.png", "/index.html",
                         "/statics"};
  for (const char* p : paths) {
    fill(c, c.keyFor("www.a.com", p, {}), body);
    fill(c, c.keyFor("www.b.com", p, {}), body);
  }
  c.flush();
  ASSERT_GT(c.counters().diskEntries, 0u);  // some of them live on disk only

  // A fetch under way for a purged key still answers, but is not kept.
  auto pending = c.lookupOrJoin(c.keyFor("www.a.com", "/static/new", {}), nullptr);
  ASSERT_EQ(pending.outcome, Cache::Outcome::Leader);

  // The three are a.css, b.js with its query, and img/c.png. The pending fetch is not counted,
  // since nothing is stored for it yet, and the host is matched without regard to case or port.
  EXPECT_EQ(c.purge("WWW.A.COM:80", "/static/"), 3u);
  // This answer may show the state from before the purge, so keeping it would bring back what was
  // just removed.
  pending.lead.complete(200, {}, "fetched before the purge", 60s, {});
  EXPECT_FALSE(get(c, "www.a.com /static/new"));
  EXPECT_FALSE(get(c, "www.a.com /static/a.css"));
  EXPECT_FALSE(get(c, "www.a.com /static/img/c.png"));
  EXPECT_TRUE(get(c, "www.a.com /statics"));
  EXPECT_TRUE(get(c, "www.a.com /index.html"));
  EXPECT_TRUE(get(c, "www.b.com /static/a.css"));

  EXPECT_EQ(c.purge(*parsePurge(R"({"host":"www.b.com"})")), 5u);
  EXPECT_FALSE(get(c, "www.b.com /index.html"));
  EXPECT_EQ(c.purge(*parsePurge(R"({"all":true})")), 2u);
  c.flush();
  auto n = c.counters();
  EXPECT_EQ(n.memoryEntries + n.diskEntries, 0u);
  // The byte counts must come back to exactly zero; a remainder would mean that an entry was
  // charged and released with different sizes.
  EXPECT_EQ(n.memoryBytes + n.diskBytes, 0u);
  EXPECT_EQ(filesCount(dir.path), 0u);

  // Nothing purged comes back after a restart.
  Cache again(o);
  EXPECT_EQ(again.counters().diskEntries, 0u);
}
