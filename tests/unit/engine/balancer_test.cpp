#include "engine/upstream/balancer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zelta::engine::BalanceKind;
using zelta::engine::Balancer;
using zelta::engine::ServerHealth;

namespace {

const auto kAll = [](std::size_t) { return true; };
const ServerHealth::Clock::time_point kT0 = ServerHealth::Clock::time_point{} + 1000h;

std::string sequence(Balancer& b, int n, const std::function<bool(std::size_t)>& usable = kAll) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += static_cast<char>('a' + b.pick("", usable));
  return s;
}

std::string clientOf(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

}  // namespace

TEST(RoundRobin, SmoothWeightedSequence) {
  Balancer b(BalanceKind::RoundRobin, {5, 1, 1});
  EXPECT_EQ(sequence(b, 14), "aabacaaaabacaa");  // nginx's known sequence, twice

  Balancer b13(BalanceKind::RoundRobin, {1, 3});
  EXPECT_EQ(sequence(b13, 8), "babbbabb");

  Balancer equal(BalanceKind::RoundRobin, {1, 1, 1});
  EXPECT_EQ(sequence(equal, 6), "abcabc");

  Balancer zero(BalanceKind::RoundRobin, {0, -3});  // weights below 1 count as 1
  EXPECT_EQ(sequence(zero, 4), "abab");
}

TEST(RoundRobin, SharesFollowWeightsExactly) {
  Balancer b(BalanceKind::RoundRobin, {1, 3});
  std::array<int, 2> n{};
  int longestRun = 0, run = 0, last = -1;
  for (int i = 0; i < 400; ++i) {
    int k = b.pick("", kAll);
    ++n.at(k);
    run = k == last ? run + 1 : 1;
    last = k;
    longestRun = std::max(longestRun, run);
  }
  EXPECT_EQ(n[0], 100);
  EXPECT_EQ(n[1], 300);
  EXPECT_EQ(longestRun, 3);  // b a b b b a b b ...: the light server is never starved for long
}

TEST(RoundRobin, ThreadsShareOneSequence) {
  Balancer b(BalanceKind::RoundRobin, {1, 3});
  std::array<std::atomic<int>, 2> n{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        ++n.at(b.pick("", kAll));
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(n[0].load(), 1000);
  EXPECT_EQ(n[1].load(), 3000);
}

TEST(Balancer, UnusableServersAndTheLastResort) {
  Balancer b(BalanceKind::RoundRobin, {1, 1, 1});
  EXPECT_EQ(sequence(b, 6, [](std::size_t i) { return i != 1; }), "acacac");
  // Nothing usable: every server is a candidate again, so traffic keeps flowing
  // and a recovered server is noticed.
  EXPECT_EQ(sequence(b, 6, [](std::size_t) { return false; }), "abcabc");

  Balancer none(BalanceKind::RoundRobin, {});
  EXPECT_EQ(none.pick("", kAll), -1);
  Balancer noneHash(BalanceKind::ClientHash, {});
  EXPECT_EQ(noneHash.pick("1.2.3.4", kAll), -1);
  EXPECT_EQ(none.pickExcept("", kAll, {}), -1);
}

TEST(Balancer, RetryAvoidsTriedServers) {
  for (auto kind : {BalanceKind::RoundRobin, BalanceKind::ClientHash}) {
    Balancer b(kind, {1, 1, 1});
    int first = b.pick("10.0.0.1", kAll);
    ASSERT_GE(first, 0);
    std::vector<int> tried{first};
    int second = b.pickExcept("10.0.0.1", kAll, tried);
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first);
    // The other untried server is down: the retry still takes it rather than
    // giving up, because an error answer is all that is left.
    tried.push_back(second);
    int third = b.pickExcept(
        "10.0.0.1", [&](std::size_t i) { return static_cast<int>(i) != 3 - first - second; },
        tried);
    EXPECT_EQ(third, 3 - first - second);
    tried.push_back(third);
    EXPECT_EQ(b.pickExcept("10.0.0.1", kAll, tried), -1);
  }
  // A retry prefers a usable server over a down one.
  Balancer b(BalanceKind::RoundRobin, {1, 1, 1});
  std::vector<int> tried{0};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(b.pickExcept(
                  "", [](std::size_t k) { return k != 1; }, tried),
              2);
}

TEST(ServerHealth, DownForTheFailTimeoutThenBackOnProbation) {
  ServerHealth h;
  EXPECT_TRUE(h.usable(kT0));
  h.failed(kT0, 1, 10s);
  EXPECT_FALSE(h.usable(kT0));
  EXPECT_FALSE(h.usable(kT0 + 9999ms));
  EXPECT_TRUE(h.usable(kT0 + 10s));

  // Back, but one failure takes it out again even with maxFails 3...
  h.failed(kT0 + 11s, 3, 10s);
  EXPECT_FALSE(h.usable(kT0 + 11s));
  EXPECT_TRUE(h.usable(kT0 + 21s));
  // ...until a success makes it healthy: then it takes three again.
  h.succeeded();
  h.failed(kT0 + 22s, 3, 10s);
  h.failed(kT0 + 23s, 3, 10s);
  EXPECT_TRUE(h.usable(kT0 + 23s));
  h.failed(kT0 + 24s, 3, 10s);
  EXPECT_FALSE(h.usable(kT0 + 24s));
}

TEST(ServerHealth, FailuresCountWithinOneWindow) {
  ServerHealth h;
  // Three failures spread wider than the window never add up to three.
  h.failed(kT0, 3, 10s);
  h.failed(kT0 + 6s, 3, 10s);
  h.failed(kT0 + 12s, 3, 10s);  // the first window ended: this one starts a new count
  EXPECT_TRUE(h.usable(kT0 + 12s));
  h.failed(kT0 + 13s, 3, 10s);
  EXPECT_TRUE(h.usable(kT0 + 13s));
  h.failed(kT0 + 14s, 3, 10s);
  EXPECT_FALSE(h.usable(kT0 + 14s));

  // A success clears the count.
  ServerHealth g;
  g.failed(kT0, 2, 10s);
  g.succeeded();
  g.failed(kT0 + 1s, 2, 10s);
  EXPECT_TRUE(g.usable(kT0 + 1s));

  // maxFails 0 never takes a server out.
  ServerHealth never;
  for (int i = 0; i < 10; ++i)
    never.failed(kT0, 0, 10s);
  EXPECT_TRUE(never.usable(kT0));
}

TEST(ServerHealth, ALateOldFailureDoesNotShortenThePause) {
  ServerHealth h;
  h.failed(kT0 + 5s, 1, 10s);
  h.failed(kT0, 1, 10s);  // reported late, from a request that started earlier
  EXPECT_FALSE(h.usable(kT0 + 14s));
  EXPECT_TRUE(h.usable(kT0 + 15s));
}

TEST(Balancer, DownServerGetsNothingAndComesBack) {
  Balancer b(BalanceKind::RoundRobin, {1, 1});
  std::vector<ServerHealth> health(2);
  auto now = kT0;
  auto usable = [&](std::size_t i) { return health[i].usable(now); };
  health[1].failed(now, 1, 10s);
  for (int i = 0; i < 20; ++i, now += 400ms)
    EXPECT_EQ(b.pick("", usable), 0);
  now = kT0 + 10s;
  std::array<int, 2> n{};
  for (int i = 0; i < 20; ++i)
    ++n.at(b.pick("", usable));
  EXPECT_EQ(n[0], 10);
  EXPECT_EQ(n[1], 10);
}

TEST(ClientHash, SameClientSameServerAndAnEvenSpread) {
  Balancer b(BalanceKind::ClientHash, {1, 1, 1}, {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"});
  std::array<int, 3> n{};
  for (int i = 0; i < 3000; ++i) {
    int k = b.pick(clientOf(i), kAll);
    ++n.at(k);
    EXPECT_EQ(b.pick(clientOf(i), kAll), k);
  }
  for (int c : n)
    EXPECT_NEAR(c, 1000, 150);

  Balancer weighted(BalanceKind::ClientHash, {1, 3});
  std::array<int, 2> w{};
  for (int i = 0; i < 4000; ++i)
    ++w.at(weighted.pick(clientOf(i), kAll));
  EXPECT_NEAR(w[0], 1000, 150);
  EXPECT_NEAR(w[1], 3000, 150);
}

TEST(ClientHash, OnlyTheClientsOfAChangedServerMove) {
  const std::vector<std::string> ids = {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80", "10.0.0.4:80"};
  Balancer four(BalanceKind::ClientHash, {1, 1, 1, 1}, ids);
  std::vector<int> before;
  for (int i = 0; i < 2000; ++i)
    before.push_back(four.pick(clientOf(i), kAll));

  // Server 2 down: its clients spread over the rest, nobody else moves.
  std::array<int, 4> movedTo{};
  for (int i = 0; i < 2000; ++i) {
    int k = four.pick(clientOf(i), [](std::size_t s) { return s != 2; });
    if (before[i] == 2) {
      ASSERT_NE(k, 2);
      ++movedTo.at(k);
    } else {
      EXPECT_EQ(k, before[i]) << clientOf(i);
    }
  }
  for (int s : {0, 1, 3})
    EXPECT_GT(movedTo[s], 80) << s;  // about 167 each

  // The list changes (server 2 removed, a new one added at the end): the
  // servers keep their clients by id, not by position.
  const std::vector<std::string> newIds = {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.4:80",
                                           "10.0.0.5:80"};
  Balancer changed(BalanceKind::ClientHash, {1, 1, 1, 1}, newIds);
  int kept = 0, stayed = 0, wrongMove = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string& was = ids[before[i]];
    const std::string& now = newIds.at(changed.pick(clientOf(i), kAll));
    if (was == "10.0.0.3:80") continue;  // its server is gone: any new place will do
    ++kept;
    if (was == now)
      ++stayed;
    else if (now != "10.0.0.5:80")
      ++wrongMove;  // moved between two servers that were there all along
  }
  EXPECT_EQ(wrongMove, 0);
  // The new server takes a quarter of the others' clients, no more.
  EXPECT_NEAR(stayed, kept * 3 / 4, 100);
}
