/*
 * Exercises a bounded, expiring key store through writes, reads, updates and takes. Tests of
 * expiry inject a clock that is moved by hand, so they need not sleep, while the others use the
 * store's default time source. The last test runs real threads against one store to check that
 * taking an entry is atomic.
 */
#include "tessel/challenge_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelta::tessel {
namespace {

using namespace std::chrono_literals;

// The returned function holds a pointer to this object, so the clock must outlive the store and
// stay in place.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  ChallengeStore::Clock fn() {
    return [this] { return t; };
  }
};

TEST(ChallengeStore, EntriesExpireSixtySecondsAfterTheLastWrite) {
  FakeClock clock;
  ChallengeStore store(10, 60s, clock.fn());
  ASSERT_TRUE(store.set("a", Challenge{}).ok());
  clock.t += 59s;
  ASSERT_TRUE(store.get("a"));
  EXPECT_FALSE(store.get("a")->hasAngle);
  // A read does not extend the life; a write does.
  clock.t += 1s;
  // Exactly 60 seconds after the write the entry is already gone, so the limit is exclusive.
  EXPECT_FALSE(store.get("a"));

  ASSERT_TRUE(store.set("b", Challenge{}).ok());
  clock.t += 50s;
  ASSERT_TRUE(store.set("b", Challenge{true, 100}).ok());
  clock.t += 50s;
  auto b = store.get("b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->hasAngle);
  EXPECT_EQ(b->angle, 100);
  // The last write is 50 seconds old here and this step makes it exactly 60; counted from the
  // first write, the entry would already have been gone at the previous read.
  clock.t += 10s;
  EXPECT_FALSE(store.take("b"));
}

TEST(ChallengeStore, EvictsTheLeastRecentlyUsedWhenFull) {
  ChallengeStore store(3, 60s);
  store.set("a", {});
  store.set("b", {});
  store.set("c", {});
  ASSERT_TRUE(store.get("a"));  // b is now the least recently used
  store.set("d", {});
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.get("b"));
  EXPECT_TRUE(store.get("a"));
  EXPECT_TRUE(store.get("c"));
  EXPECT_TRUE(store.get("d"));
  // Rewriting a present key never evicts.
  store.set("c", Challenge{true, 7});
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.get("a"));
}

TEST(ChallengeStore, TakeReadsAndRemoves) {
  ChallengeStore store(10, 60s);
  store.set("a", Challenge{true, 42});
  auto a = store.take("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->angle, 42);
  EXPECT_FALSE(store.take("a"));
  EXPECT_FALSE(store.get("a"));
  EXPECT_EQ(store.size(), 0u);
}

TEST(ChallengeStore, UpdateNeverBringsBackAConsumedOrExpiredId) {
  FakeClock clock;
  ChallengeStore store(10, 60s, clock.fn());
  EXPECT_FALSE(store.update("never", Challenge{true, 10}));
  EXPECT_FALSE(store.get("never"));
  store.set("a", {});
  ASSERT_TRUE(store.take("a"));
  EXPECT_FALSE(store.update("a", Challenge{true, 10}));
  EXPECT_FALSE(store.get("a"));
  store.set("b", {});
  clock.t += 40s;
  EXPECT_TRUE(store.update("b", Challenge{true, 20}));  // restarts the life
  clock.t += 40s;
  ASSERT_TRUE(store.get("b"));
  EXPECT_EQ(store.get("b")->angle, 20);
  // The update at 40 seconds restarted the life and the reads at 80 did not, so at 100 the age is
  // 60 and the update must fail.
  clock.t += 20s;
  EXPECT_FALSE(store.update("b", Challenge{true, 30}));
  EXPECT_EQ(store.size(), 0u);
}

TEST(ChallengeStore, OneIdIsTakenOnceUnderConcurrency) {
  ChallengeStore store(64000, 60s);
  for (int round = 0; round < 200; round++) {
    std::string id = "id" + std::to_string(round);
    store.set(id, Challenge{true, 10});
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
      threads.emplace_back([&] {
        // Four threads race for one id; only a removal joined to its lookup lets exactly one of
        // them count.
        if (store.take(id)) won++;
      });
    for (auto& t : threads)
      t.join();
    ASSERT_EQ(won.load(), 1) << round;
  }
}

}  // namespace
}  // namespace zelta::tessel
