#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zelta::net {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsWhileEveryWorkerIsBlockedAndShrinksAfter) {
  WorkerPool pool(2, 64, 200ms);
  // Ten jobs that only finish together: with a fixed pool of two they would
  // wait for each other forever.
  constexpr int kJobs = 10;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::promise<void> allDone;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return arrived == kJobs; });
      if (arrived == kJobs && ++done == kJobs) allDone.set_value();
    });
  }
  ASSERT_EQ(allDone.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_GE(pool.threads(), unsigned{kJobs});
  for (int i = 0; i < 100 && pool.threads() > 2; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads(), 2u);
}

// On a machine with more runnable threads than processors, a woken worker
// can take longer than the growth delay to get a processor. Jobs that then
// wait while a worker sits idle are not a reason for more threads: under a
// steady load the pool would otherwise grow to its maximum and, every thread
// getting a job now and then, never shrink again.
TEST(WorkerPool, DoesNotGrowWhileAWorkerIsIdle) {
  WorkerPool pool(2, 256, 30s);
  std::atomic<bool> spin{true};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < 4 * std::max(1u, std::thread::hardware_concurrency()); ++i)
    hogs.emplace_back([&] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  // One job at a time: never more than one worker is needed.
  auto end = std::chrono::steady_clock::now() + 2s;
  int jobs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
    ++jobs;
  }
  spin = false;
  for (auto& t : hogs)
    t.join();
  EXPECT_GT(jobs, 0);
  EXPECT_LE(pool.threads(), 3u) << "after " << jobs << " jobs one at a time";
}

TEST(BodyPipe, BlocksTheProducerUntilTheReceiverTakes) {
  std::atomic<int> wakes{0};
  BodyPipe pipe([&] { ++wakes; });
  ASSERT_TRUE(pipe.push(std::string(BodyPipe::kHighWater, 'a')));
  std::atomic<bool> second{false};
  std::thread producer([&] {
    second = pipe.push("b");
    pipe.finish();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second);  // still blocked: the buffer is full
  std::string got;
  while (got.size() < BodyPipe::kHighWater + 1) {
    if (pipe.take(got, 4096) == BodyPipe::Take::kEmpty) std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(got.back(), 'b');
  EXPECT_EQ(pipe.take(got, 10), BodyPipe::Take::kEnd);
  EXPECT_EQ(wakes, 3);  // two pieces and the end
}

TEST(BodyPipe, CancelReleasesABlockedProducer) {
  BodyPipe pipe([] {});
  ASSERT_TRUE(pipe.push(std::string(BodyPipe::kHighWater, 'a')));
  auto blocked = std::async(std::launch::async, [&] { return pipe.push("more"); });
  std::this_thread::sleep_for(50ms);
  pipe.cancel();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(pipe.push("after"));
}

// A large piece waits until everything before it went out and then moves in
// whole: the producer gets the spent buffer back (not a copy of its piece),
// and the bytes come out in order and complete through takeInto.
TEST(BodyPipe, HandMovesALargePieceInWholeAfterTheBufferDrained) {
  BodyPipe pipe([] {});
  std::string first = "head";
  ASSERT_TRUE(pipe.hand(first));
  EXPECT_TRUE(first.empty());
  std::string large(BodyPipe::kHighWater + 100, 'x');
  large.back() = 'y';
  const char* largeData = large.data();
  std::atomic<bool> handed{false};
  std::string spent;
  std::thread producer([&] {
    std::string piece = std::move(large);
    handed = pipe.hand(piece);
    spent = std::move(piece);
    pipe.finish();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handed);  // "head" is still unsent
  std::string got(BodyPipe::kHighWater + 200, '\0');
  size_t total = 0, n = 0;
  for (;;) {
    auto t = pipe.takeInto(got.data() + total, 3, n);
    total += n;
    if (t == BodyPipe::Take::kEnd) break;
    if (t == BodyPipe::Take::kEmpty) std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_TRUE(handed);
  EXPECT_TRUE(spent.empty());
  EXPECT_NE(spent.data(), largeData);  // the pipe kept the piece's own buffer
  got.resize(total);
  EXPECT_EQ(got, "head" + std::string(BodyPipe::kHighWater + 99, 'x') + "y");
}

TEST(BodyPipe, HandOfALargePieceIsReleasedByCancel) {
  BodyPipe pipe([] {});
  std::string small = "unsent";
  ASSERT_TRUE(pipe.hand(small));
  auto blocked = std::async(std::launch::async, [&] {
    std::string piece(BodyPipe::kHighWater, 'a');
    return pipe.hand(piece);
  });
  std::this_thread::sleep_for(50ms);
  pipe.cancel();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

}  // namespace
}  // namespace zelta::net
