// The configuration watcher against a real MariaDB, reached through a relay
// that can cut the connection to stand for the database going away.

#include "engine/store/config_watcher.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "store_test_db.h"

namespace zelta::engine {
namespace {

using namespace std::chrono_literals;
using testing::Relay;
using testing::TestDatabase;

// Must stand directly in a test body, since the skip works by returning from the enclosing
// function. Without the database settings nothing after it runs.
#define NEED_DATABASE()                                                                 \
  if (!TestDatabase::available())                                                       \
  GTEST_SKIP() << "ZELTA_TEST_DB_PORT / ZELTA_TEST_DB_PASSWORD unset (scripts/test.sh " \
                  "sets them)"

// What the callbacks saw, readable from the test's thread.
struct Seen {
  // Guards the counts and the hosts: the callbacks may run on the watcher's thread while the test
  // reads.
  std::mutex mu;
  // These count calls, not rows: a reload of a thousand sites adds 1.
  int sites = 0, rules = 0, certs = 0, cdn = 0;
  std::vector<std::string> hosts;  // of the latest sites

  // The callbacks keep a pointer to this object, so it must outlive the watcher. The tests declare
  // Seen before the watcher for that reason, as locals are destroyed in reverse order.
  ConfigWatcher::Callbacks callbacks() {
    ConfigWatcher::Callbacks cb;
    cb.onSites = [this](std::vector<SiteRow> rows) {
      std::lock_guard lk(mu);
      ++sites;
      // Each call brings the full set of sites, so the old list is replaced and not added to.
      hosts.clear();
      for (auto& r : rows)
        hosts.push_back(r.Host);
    };
    cb.onRules = [this](std::vector<RuleRow>) {
      std::lock_guard lk(mu);
      ++rules;
    };
    cb.onCerts = [this](std::vector<CertRow>) {
      std::lock_guard lk(mu);
      ++certs;
    };
    cb.onCdn = [this](std::vector<CdnRow>) {
      std::lock_guard lk(mu);
      ++cdn;
    };
    return cb;
  }
  // Taken under one lock, so the four numbers belong to the same moment. The order is sites,
  // rules, certs, cdn; the tests use index 0 for sites and 3 for cdn.
  std::array<int, 4> counts() {
    std::lock_guard lk(mu);
    return {sites, rules, certs, cdn};
  }
  std::vector<std::string> latestHosts() {
    std::lock_guard lk(mu);
    return hosts;
  }
};

// Tries the condition about every 10 ms until the limit. The last call after the loop catches a
// change that came during the final sleep.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Writes over the test's direct connection and not through the relay, so a site can be added while
// the watcher is cut off.
void addSite(TestDatabase& tdb, const std::string& host) {
  tdb.run("INSERT INTO waf_sites(host, rules, ip_whitelist, url_whitelist, upstream) VALUES ('" +
          host + "', '', '', '', '')");
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// With a poll every 100 ms the test shows both sides: a change is picked up without being asked
// for, and the parts that did not change are not handed over again.
TEST(ConfigWatcher, LoadsEverythingThenOnlyWhatChanged) {
  NEED_DATABASE();
  TestDatabase tdb;
  addSite(tdb, "a.example.com");
  Seen seen;
  ConfigWatcher w(tdb.dsn(), 100ms, seen.callbacks());
  ASSERT_TRUE(w.start(5s));
  // start() came back after the whole first load.
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{1, 1, 1, 1}));
  EXPECT_EQ(seen.latestHosts(), std::vector<std::string>{"a.example.com"});

  // Several polls without a change hand nothing over.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{1, 1, 1, 1}));

  tdb.run("UPDATE waf_rules SET name='renamed' WHERE id=45");
  ASSERT_TRUE(eventually([&] { return seen.counts()[1] == 2; }));
  addSite(tdb, "b.example.com");
  ASSERT_TRUE(eventually([&] { return seen.counts()[0] == 2; }));
  EXPECT_EQ(seen.latestHosts(), (std::vector<std::string>{"a.example.com", "b.example.com"}));
  // Leaves time for further polls, so that a part loaded twice for one change would show in the
  // counts.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{2, 2, 1, 1}));
}

TEST(ConfigWatcher, ReloadNowHasTheNewRowsInPlaceWhenItReturns) {
  NEED_DATABASE();
  TestDatabase tdb;
  Seen seen;
  // A poll far away: only the asked reload can bring the change in time.
  ConfigWatcher w(tdb.dsn(), 1h, seen.callbacks());
  ASSERT_TRUE(w.start(5s));
  addSite(tdb, "new.example.com");
  // Returns after the callback has run, which is why the next lines can look at the result without
  // waiting.
  ASSERT_TRUE(w.reloadNow(ConfigWatcher::Part::Sites, 5s));
  EXPECT_EQ(seen.latestHosts(), std::vector<std::string>{"new.example.com"});
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{2, 1, 1, 1}));

  // An asked part is read again even when nothing changed.
  ASSERT_TRUE(w.reloadNow(ConfigWatcher::Part::Certs, 5s));
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{2, 1, 2, 1}));
  ASSERT_TRUE(w.reloadNow(ConfigWatcher::Part::All, 5s));
  // All reads each part once more, so {2, 1, 2, 1} becomes {3, 2, 3, 2}.
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{3, 2, 3, 2}));

  // Unlike reloadNow() this does not wait for the read, so the test has to poll for the third cdn
  // load.
  w.requestReload(ConfigWatcher::Part::Cdn);
  ASSERT_TRUE(eventually([&] { return seen.counts()[3] == 3; }));
}

// The database goes away and comes back while the watcher runs. The last rows must stay in use,
// each message must appear once, and the change made meanwhile must arrive afterwards.
TEST(ConfigWatcher, DatabaseAwayKeepsTheLastGoodConfigurationAndSaysSoOnce) {
  NEED_DATABASE();
  TestDatabase tdb;
  addSite(tdb, "a.example.com");
  Relay relay(TestDatabase::serverDsn().port);
  Seen seen;
  ConfigWatcher w(tdb.dsn(relay.port()), 50ms, seen.callbacks());
  ASSERT_TRUE(w.start(5s));
  ASSERT_EQ(seen.counts(), (std::array<int, 4>{1, 1, 1, 1}));

  ::testing::internal::CaptureStderr();
  relay.cut();
  addSite(tdb, "b.example.com");
  std::this_thread::sleep_for(500ms);  // about ten polls
  auto t0 = std::chrono::steady_clock::now();
  // The asked read fails and hands nothing over, so the caller learns of the outage while the old
  // configuration stays.
  EXPECT_FALSE(w.reloadNow(ConfigWatcher::Part::Sites, 5s));
  // A refused connection fails the asked read at once, not after the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{1, 1, 1, 1}));
  EXPECT_EQ(seen.latestHosts(), std::vector<std::string>{"a.example.com"});

  relay.restore();
  // No reload is asked for here; the watcher's own polling finds the database again and loads the
  // new site.
  ASSERT_TRUE(eventually([&] { return seen.counts()[0] == 2; }));
  EXPECT_EQ(seen.latestHosts(), (std::vector<std::string>{"a.example.com", "b.example.com"}));
  // Gives a few more polls the chance to repeat a message before the log is examined.
  std::this_thread::sleep_for(200ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "database unreachable: "), 1u) << log;
  EXPECT_EQ(occurrences(log, "; serving the last good configuration"), 1u) << log;
  EXPECT_EQ(occurrences(log, "database reachable again"), 1u) << log;
  // Only the part that changed while away is read again.
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{2, 1, 1, 1}));
}

TEST(ConfigWatcher, StartsWithTheDatabaseAwayAndLoadsWhenItComes) {
  NEED_DATABASE();
  TestDatabase tdb;
  addSite(tdb, "a.example.com");
  Relay relay(TestDatabase::serverDsn().port);
  // Cut before the watcher is made, so its first connection already fails.
  relay.cut();
  Seen seen;
  ConfigWatcher w(tdb.dsn(relay.port()), 50ms, seen.callbacks());
  ::testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  // start() succeeds even though nothing was loaded: the 300 ms limit how long it waits for the
  // first load, not whether the watcher runs. No callback has been called at this point, so a
  // caller must cope with having no configuration yet.
  ASSERT_TRUE(w.start(300ms));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(seen.counts(), (std::array<int, 4>{0, 0, 0, 0}));
  relay.restore();
  // All four parts arrive once the relay is back, through the polling that goes on in the
  // background.
  ASSERT_TRUE(eventually([&] { return seen.counts() == std::array<int, 4>{1, 1, 1, 1}; }));
  EXPECT_EQ(seen.latestHosts(), std::vector<std::string>{"a.example.com"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "database unreachable: "), 1u) << log;
  EXPECT_EQ(occurrences(log, "database reachable again"), 1u) << log;
}

// Here the connection is fine and a single table cannot be read. The fault must stay with that
// part, while the others go on being updated.
TEST(ConfigWatcher, AFailingPartKeepsItsLastRowsAndIsReportedOnce) {
  NEED_DATABASE();
  TestDatabase tdb;
  Seen seen;
  ConfigWatcher w(tdb.dsn(), 50ms, seen.callbacks());
  ASSERT_TRUE(w.start(5s));
  ::testing::internal::CaptureStderr();
  tdb.run("DROP TABLE waf_cdn");
  // About eight polls, which together with the asked reload below must still give one message.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(w.reloadNow(ConfigWatcher::Part::Cdn, 5s));
  addSite(tdb, "still.example.com");
  ASSERT_TRUE(eventually([&] { return seen.counts()[0] == 2; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "reading cdn entries: "), 1u) << log;
  // A missing table must not be reported as the database being away.
  EXPECT_EQ(occurrences(log, "database unreachable"), 0u) << log;
  // Still the one call from the first load: a failed read does not hand over an empty list, which
  // would wipe the entries in use.
  EXPECT_EQ(seen.counts()[3], 1);
}

}  // namespace
}  // namespace zelta::engine
