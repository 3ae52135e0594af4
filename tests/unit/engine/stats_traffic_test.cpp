// Traffic counters per day and their writer into waf_stats.

#include "engine/stats/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "scoped_tz.h"
#include "store_test_db.h"

namespace zelta::engine {
namespace {

using namespace std::chrono_literals;
using testing::Relay;
using testing::TestDatabase;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body, ahead of the first TestDatabase. The semicolon at the place of use ends the
// statement.
#define NEED_DATABASE()                                                                 \
  if (!TestDatabase::available())                                                       \
  GTEST_SKIP() << "ZELTA_TEST_DB_PORT / ZELTA_TEST_DB_PASSWORD unset (scripts/test.sh " \
                  "sets them)"

std::string address(int i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// 2024-05-01 23:59:50 in Asia/Shanghai (UTC+8).
constexpr std::time_t kBeforeMidnight = 1714579190;

// A clock that moves only when a test sets it. The function from fn() keeps a pointer to this
// object, so the clock must outlive the counters built with it; t is atomic so that another thread
// may read it meanwhile.
struct FakeWallClock {
  std::atomic<std::time_t> t{kBeforeMidnight};
  TrafficCounters::Clock fn() {
    return [this] { return t.load(); };
  }
};

// Up to 512 clients the count must be exact; beyond that an estimate within the tolerance is
// enough. At 300000 clients the allowed error is 0.025 * 300000 = 7500.
TEST(TrafficCounters, DistinctClientsExactWhenFewCloseWhenMany) {
  struct Case {
    int distinct;
    double tolerance;  // relative
  };
  const Case cases[] = {{0, 0},      {1, 0},        {3, 0},         {100, 0},       {512, 0},
                        {513, 0.01}, {2000, 0.025}, {20000, 0.025}, {300000, 0.025}};
  for (const auto& c : cases) {
    TrafficCounters counters;
    // The second round doubles the visits but must leave the number of clients as it was.
    for (int round = 0; round < 2; ++round)  // every client twice
      for (int i = 0; i < c.distinct; ++i)
        counters.hit(address(i));
    auto figs = counters.collect();
    // Holds for the case of 0 clients too: the current day is handed over even without a visit.
    ASSERT_EQ(figs.size(), 1u);
    EXPECT_EQ(figs[0].visits, 2u * static_cast<unsigned>(c.distinct)) << c.distinct;
    double got = static_cast<double>(figs[0].clients);
    EXPECT_LE(std::fabs(got - c.distinct), c.tolerance * c.distinct) << c.distinct << ": " << got;
  }
}

TEST(TrafficCounters, ManyThreadsLoseNoVisit) {
  TrafficCounters counters;
  constexpr int kThreads = 8, kHits = 20000, kClients = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // 7 and 300 share no factor, so any 300 successive values of i reach all 300 clients. Each
      // thread therefore hits every client, and the same addresses are added from several threads
      // at once.
      for (int i = 0; i < kHits; ++i)
        counters.hit(address((i * 7 + t) % kClients));
    });
  for (auto& th : threads)
    th.join();
  auto figs = counters.collect();
  ASSERT_EQ(figs.size(), 1u);
  // 8 * 20000 = 160000 visits. The 300 clients are few enough for an exact count, so the test can
  // ask for equality on both figures.
  EXPECT_EQ(figs[0].visits, uint64_t{kThreads} * kHits);
  EXPECT_EQ(figs[0].clients, uint64_t{kClients});
}

// The day comes from the local time zone, so the zone is fixed first. In UTC both groups of hits
// would fall on 1 May.
TEST(TrafficCounters, CountsEachLocalDayApart) {
  ScopedTz tz("Asia/Shanghai");
  FakeWallClock clock;
  TrafficCounters counters(clock.fn());
  for (int i = 0; i < 5; ++i)
    counters.hit(address(i));
  clock.t = kBeforeMidnight + 20;  // 00:00:10 on 2 May
  // One address three times: 3 visits but 1 client.
  for (int i = 0; i < 3; ++i)
    counters.hit(address(100));
  auto figs = counters.collect();
  ASSERT_EQ(figs.size(), 2u);
  EXPECT_EQ(figs[0].day, "2024-05-01");
  EXPECT_EQ(figs[0].visits, 5u);
  EXPECT_EQ(figs[0].clients, 5u);
  // Yesterday is still handed over as open. It becomes final when the clock is a further day on,
  // as the next step shows.
  EXPECT_FALSE(figs[0].final);
  EXPECT_EQ(figs[1].day, "2024-05-02");
  EXPECT_EQ(figs[1].visits, 3u);
  EXPECT_EQ(figs[1].clients, 1u);

  // Another day on: 1 May is handed over one last time, then no more.
  clock.t = kBeforeMidnight + 20 + 86400;
  counters.hit(address(7));
  figs = counters.collect();
  ASSERT_EQ(figs.size(), 3u);
  EXPECT_EQ(figs[0].day, "2024-05-01");
  EXPECT_TRUE(figs[0].final);
  EXPECT_EQ(figs[0].visits, 5u);
  EXPECT_EQ(figs[1].day, "2024-05-02");
  EXPECT_EQ(figs[2].day, "2024-05-03");
  EXPECT_EQ(figs[2].visits, 1u);
  // Collecting the final figures removed 1 May from the counters, so the same call now gives two
  // days. Whoever calls collect() has to keep a final figure until it is stored.
  figs = counters.collect();
  ASSERT_EQ(figs.size(), 2u);
  EXPECT_EQ(figs[0].day, "2024-05-02");
}

struct StatRow {
  int64_t Id = 0;
  std::string Host, Day;
  int64_t Visits = 0, Clients = 0;
  std::string UpdateTime;
  // Ties each member to its column name for select(). The pointers refer to this very object, so
  // the list must not be used after it is gone.
  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Host", &Host, "host"},
            {"Day", &Day, "day"},
            {"Visits", &Visits, "visits"},
            {"Clients", &Clients, "clients"},
            {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// Sorted by host and day so that tests can name rows by index: node-a comes before node-b, and an
// earlier day before a later one. A failed query is recorded as a test failure and gives an empty
// list.
std::vector<StatRow> statRows(TestDatabase& tdb) {
  auto rows = tdb.pool().select<StatRow>("SELECT * FROM waf_stats ORDER BY host, day");
  EXPECT_TRUE(rows) << rows.err();
  return rows ? *rows : std::vector<StatRow>{};
}

TEST(StatsWriter, OneRowPerNodeAndDayContinuedAfterARestart) {
  NEED_DATABASE();
  ScopedTz tz("Asia/Shanghai");
  TestDatabase tdb;
  FakeWallClock clock;
  clock.t = kBeforeMidnight - 3600;  // 22:59:50 on 1 May
  {
    TrafficCounters counters(clock.fn());
    // The writer is not started and its interval is an hour, so the figures reach the table
    // through writeNow() alone.
    StatsWriter writer(tdb.dsn(), "node-a", counters, 1h);
    // i % 3 gives the addresses 0, 1, 2, 0: 4 visits from 3 clients.
    for (int i = 0; i < 4; ++i)
      counters.hit(address(i % 3));
    ASSERT_TRUE(writer.writeNow());
    auto rows = statRows(tdb);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Host, "node-a");
    EXPECT_EQ(rows[0].Day, "2024-05-01");
    EXPECT_EQ(rows[0].Visits, 4);
    EXPECT_EQ(rows[0].Clients, 3);
    // The time comes from the counters' fake clock, not from the database server, and carries the
    // local offset.
    EXPECT_EQ(rows[0].UpdateTime, "2024-05-01T22:59:50+08:00");

    clock.t += 60;
    counters.hit(address(9));
    ASSERT_TRUE(writer.writeNow());
    rows = statRows(tdb);
    ASSERT_EQ(rows.size(), 1u);  // updated in place
    EXPECT_EQ(rows[0].Visits, 5);
    EXPECT_EQ(rows[0].Clients, 4);
    EXPECT_EQ(rows[0].UpdateTime, "2024-05-01T23:00:50+08:00");
  }
  // A new process on the same day continues from the stored figures; a
  // second node has its own row.
  TrafficCounters counters(clock.fn());
  // Same node name and day but empty counters, as after a restart. The writer has to add to the
  // stored 5 visits and 4 clients instead of overwriting them.
  StatsWriter writer(tdb.dsn(), "node-a", counters, 1h);
  counters.hit(address(0));
  counters.hit(address(50));
  ASSERT_TRUE(writer.writeNow());
  TrafficCounters otherCounters(clock.fn());
  StatsWriter other(tdb.dsn(), "node-b", otherCounters, 1h);
  otherCounters.hit(address(0));
  ASSERT_TRUE(other.writeNow());
  auto rows = statRows(tdb);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Host, "node-a");
  // 5 stored visits plus the 2 counted since the restart.
  EXPECT_EQ(rows[0].Visits, 7);
  EXPECT_EQ(rows[0].Clients, 6);  // an upper bound: address 0 was seen before the restart
  EXPECT_EQ(rows[1].Host, "node-b");
  EXPECT_EQ(rows[1].Visits, 1);

  // Nothing new: nothing written, update_time stays.
  clock.t += 60;
  // Having nothing to write counts as success, so true does not mean that a row was touched.
  ASSERT_TRUE(writer.writeNow());
  EXPECT_EQ(statRows(tdb)[0].UpdateTime, "2024-05-01T23:00:50+08:00");

  // A row deleted under the writer is made again with what this process counted.
  tdb.run("DELETE FROM waf_stats WHERE host='node-b'");
  otherCounters.hit(address(1));
  ASSERT_TRUE(other.writeNow());
  rows = statRows(tdb);
  ASSERT_EQ(rows.size(), 2u);
  // 1 visit before the row was deleted and 1 after. Writing only the increase would have left 1
  // here.
  EXPECT_EQ(rows[1].Visits, 2);
}

// Three writes fail while the local day changes twice. Nothing counted before or during the outage
// may be lost, and each day's visits must land in that day's row.
TEST(StatsWriter, FiguresWaitForTheDatabaseAcrossDays) {
  NEED_DATABASE();
  ScopedTz tz("Asia/Shanghai");
  TestDatabase tdb;
  Relay relay(TestDatabase::serverDsn().port);
  FakeWallClock clock;
  TrafficCounters counters(clock.fn());
  // Only the writer goes through the relay. statRows() uses the direct connection and is not
  // affected by the cut.
  StatsWriter writer(tdb.dsn(relay.port()), "node-a", counters, 1h);
  for (int i = 0; i < 3; ++i)
    counters.hit(address(i));
  ASSERT_TRUE(writer.writeNow());

  ::testing::internal::CaptureStderr();
  relay.cut();
  counters.hit(address(3));  // 1 May
  EXPECT_FALSE(writer.writeNow());
  clock.t = kBeforeMidnight + 3600;  // 2 May
  for (int i = 0; i < 2; ++i)
    counters.hit(address(i));
  EXPECT_FALSE(writer.writeNow());
  clock.t = kBeforeMidnight + 3600 + 86400;  // 3 May: 1 May is over for good
  // The counters hand a final day over once, and here that happens while the database is away. The
  // writer has to hold on to the figures itself for the later write to succeed.
  EXPECT_FALSE(writer.writeNow());
  relay.restore();
  ASSERT_TRUE(writer.writeNow());
  std::string log = ::testing::internal::GetCapturedStderr();

  auto rows = statRows(tdb);
  ASSERT_EQ(rows.size(), 2u);  // 3 May has no visit yet: no row
  EXPECT_EQ(rows[0].Day, "2024-05-01");
  // 3 visits stored before the cut plus the 1 made during it.
  EXPECT_EQ(rows[0].Visits, 4);
  EXPECT_EQ(rows[0].Clients, 4);
  EXPECT_EQ(rows[1].Day, "2024-05-02");
  EXPECT_EQ(rows[1].Visits, 2);
  EXPECT_EQ(rows[1].Clients, 2);
  // Both the day and the time of writing are kept: the figures belong to 2 May but were written on
  // 3 May, at 23:59:50 plus one hour.
  EXPECT_EQ(rows[1].UpdateTime, "2024-05-03T00:59:50+08:00");

  size_t away = 0;
  for (auto at = log.find("stats: database unreachable"); at != std::string::npos;
       at = log.find("stats: database unreachable", at + 1))
    ++away;
  // Three writes failed but the log has one line, so a long outage does not fill it.
  EXPECT_EQ(away, 1u) << log;
  EXPECT_NE(log.find("stats: database reachable again"), std::string::npos) << log;
}

TEST(StatsWriter, TheThreadWritesEveryIntervalAndOnStop) {
  NEED_DATABASE();
  TestDatabase tdb;
  TrafficCounters counters;
  StatsWriter writer(tdb.dsn(), "node-t", counters, 50ms);
  ASSERT_TRUE(writer.start());
  // A second start is refused while the thread runs.
  EXPECT_FALSE(writer.start());
  counters.hit("192.0.2.1");
  auto end = std::chrono::steady_clock::now() + 5s;
  // Polls the table up to a deadline instead of sleeping for a fixed time, which keeps the test
  // quick and still tolerates a slow machine.
  while (statRows(tdb).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(statRows(tdb).size(), 1u);
  counters.hit("192.0.2.2");
  writer.stop();  // the last figures go out before it ends
  auto rows = statRows(tdb);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Visits, 2);
  EXPECT_EQ(rows[0].Clients, 2);
}

}  // namespace
}  // namespace zelta::engine
