#pragma once
// The threads that run handlers. A handler may block for long (a slow
// database statement, a slow engine node, a 250 ms processor sample), so the
// pool grows when a queued job has waited a while instead of queueing behind
// it for good, and threads above the base count leave again after a spell of
// idleness. Growing on a wait rather than on every momentary backlog keeps
// quick requests on a few warm threads: a thread per connection would spend
// the processors on switching between them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelta::net {

class WorkerPool {
 public:
  // `base` threads stay; at most `max` run at once (jobs queue beyond that).
  WorkerPool(unsigned base, unsigned max,
             std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  // Waits for queued jobs to finish and every thread to leave.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

  unsigned threads() const;

 private:
  void spawn();
  void run();
  void monitor();

  struct Job {
    std::chrono::steady_clock::time_point queued;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gone_;
  std::condition_variable monitorCv_;
  std::deque<Job> jobs_;
  unsigned base_, max_;
  std::chrono::milliseconds idleExit_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
  bool monitorRunning_ = false;
  bool monitorAsleep_ = false;
};

// Carries a streamed answer body from the worker that produces it to the
// connection that sends it. The producer blocks while too much is buffered, so
// a slow client bounds the memory a large download takes. Pieces travel in
// their own buffers and spent buffers go back to the producer, so a large
// body moves without a copy and without touching fresh memory per piece;
// small pieces are joined so the sending side is not busied with crumbs.
class BodyPipe {
 public:
  // The producer waits while this many bytes or more are buffered: the next
  // piece is ready before the connection runs dry, and no more than one
  // large piece waits beside it.
  static constexpr std::size_t kHighWater = 256 * 1024;

  // `wake` is called (from the producer's thread) after data or the end was
  // added; it should schedule the sending side.
  explicit BodyPipe(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Appends a piece; false once the receiver is gone (stop producing then).
  bool push(std::string piece);
  // The same for a producer that reuses its buffer: `piece` moves in (or is
  // copied, when small) and comes back empty, holding a spent buffer when
  // one is free.
  bool hand(std::string& piece);
  void finish();
  // Receiver side: the connection closed; wakes a blocked producer.
  void cancel();

  enum class Take { kData, kEmpty, kEnd };
  // The oldest buffered piece, whole, in `out`; the buffer `out` held before
  // is kept for the producer.
  Take take(std::string& out);
  // How many bytes are buffered now (kData), none yet (kEmpty) or none ever
  // again (kEnd). Only the receiver takes, so these stay available.
  Take ready(std::size_t& n);
  // Moves `n` buffered bytes (at most what ready() reported) to the end of
  // `out`.
  void moveTo(std::string& out, std::size_t n);

 private:
  // Pieces below this are joined to the last buffered one.
  static constexpr std::size_t kJoin = 64 * 1024;
  static constexpr std::size_t kSpares = 2;

  bool waitRoom(std::unique_lock<std::mutex>& lock);
  void recycle(std::string& buf);

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::size_t headPos_ = 0;  // bytes of the first piece already taken
  std::size_t bytes_ = 0;    // bytes buffered and not taken
  std::vector<std::string> spare_;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace zelta::net
