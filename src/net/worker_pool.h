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
// a slow client bounds the memory a large download takes.
class BodyPipe {
 public:
  static constexpr std::size_t kHighWater = 256 * 1024;

  // `wake` is called (from the producer's thread) after data or the end was
  // added; it should schedule the sending side.
  explicit BodyPipe(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Appends a piece; false once the receiver is gone (stop producing then).
  bool push(std::string piece);
  // The same for a producer that reuses its buffer: `piece` is left empty.
  // A piece of at least kHighWater bytes waits until everything before it was
  // taken and then moves in whole, and `piece` gets the spent buffer back, so
  // a large body goes through without a copy or an allocation per piece.
  bool hand(std::string& piece);
  void finish();
  // Receiver side: the connection closed; wakes a blocked producer.
  void cancel();

  enum class Take { kData, kEmpty, kEnd };
  // Moves up to `max` buffered bytes to the end of `out`.
  Take take(std::string& out, std::size_t max);
  // Copies up to `max` buffered bytes to `dst`; `n` is how many.
  Take takeInto(char* dst, std::size_t max, std::size_t& n);

 private:
  bool appendLocked(std::unique_lock<std::mutex>& lock, std::string_view piece);

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace zelta::net
