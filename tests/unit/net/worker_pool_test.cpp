#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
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
  std::string got, piece;
  while (got.size() < BodyPipe::kHighWater + 1) {
    if (pipe.take(piece) == BodyPipe::Take::kEmpty)
      std::this_thread::sleep_for(1ms);
    else
      got += piece;
  }
  producer.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(got, std::string(BodyPipe::kHighWater, 'a') + "b");
  EXPECT_EQ(pipe.take(piece), BodyPipe::Take::kEnd);
  EXPECT_EQ(wakes, 3);  // two pieces and the end
}

TEST(BodyPipe, CancelReleasesABlockedProducer) {
  BodyPipe pipe([] {});
  ASSERT_TRUE(pipe.push(std::string(BodyPipe::kHighWater, 'a')));
  auto blocked = std::async(std::launch::async, [&] {
    std::string piece(BodyPipe::kHighWater, 'b');
    return pipe.hand(piece);
  });
  std::this_thread::sleep_for(50ms);
  pipe.cancel();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(pipe.push("after"));
}

// Large pieces travel in their own buffers, and a buffer the receiver is done
// with goes back to the producer: a long download touches the same memory
// over and over instead of fresh memory per piece.
TEST(BodyPipe, LargePiecesMoveWholeAndTheirBuffersComeBack) {
  BodyPipe pipe([] {});
  std::string piece(BodyPipe::kHighWater, 'x');
  const char* first = piece.data();
  ASSERT_TRUE(pipe.hand(piece));
  EXPECT_TRUE(piece.empty());
  std::string got;
  ASSERT_EQ(pipe.take(got), BodyPipe::Take::kData);
  EXPECT_EQ(got.data(), first);  // not copied
  EXPECT_EQ(got, std::string(BodyPipe::kHighWater, 'x'));

  piece.assign(BodyPipe::kHighWater, 'y');
  const char* second = piece.data();
  ASSERT_TRUE(pipe.hand(piece));
  ASSERT_EQ(pipe.take(got), BodyPipe::Take::kData);
  EXPECT_EQ(got.data(), second);
  // The first buffer, spent, is what the producer gets for its next piece.
  piece.assign(BodyPipe::kHighWater, 'z');
  ASSERT_TRUE(pipe.hand(piece));
  EXPECT_TRUE(piece.empty());
  EXPECT_EQ(piece.data(), first);
  EXPECT_GE(piece.capacity(), BodyPipe::kHighWater);
}

// Pieces of every size, taken whole or a few bytes at a time while the
// producer runs: the bytes come out complete and in order.
TEST(BodyPipe, MixedPiecesArriveInOrder) {
  BodyPipe pipe([] {});
  std::string sent;
  std::thread producer([&] {
    std::mt19937 rng(7);
    std::string piece;
    for (int i = 0; i < 400; ++i) {
      std::size_t n = rng() % 4 == 0 ? 100000 + rng() % 400000 : rng() % 3000;
      for (std::size_t k = 0; k < n; ++k)
        piece.push_back(static_cast<char>('a' + (sent.size() + k) % 26));
      sent += piece;
      if (!pipe.hand(piece)) return;
    }
    pipe.finish();
  });
  std::string got, piece;
  std::mt19937 rng(11);
  for (;;) {
    std::size_t n = 0;
    auto t = pipe.ready(n);
    if (t == BodyPipe::Take::kEnd) break;
    if (t == BodyPipe::Take::kEmpty) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    if (rng() % 2) {
      pipe.moveTo(got, std::min<std::size_t>(n, 1 + rng() % 20000));
    } else {
      ASSERT_EQ(pipe.take(piece), BodyPipe::Take::kData);
      got += piece;
    }
  }
  producer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace zelta::net
