#include "net/worker_pool.h"

#include <cstring>
#include <thread>

#include "core/log.h"

namespace zelta::net {
namespace {
// How long the oldest queued job may wait before the pool adds a thread.
constexpr auto kGrowAfter = std::chrono::milliseconds(15);
}  // namespace

WorkerPool::WorkerPool(unsigned base, unsigned max, std::chrono::milliseconds idleExit)
    : base_(base ? base : 1), max_(max < base_ ? base_ : max), idleExit_(idleExit) {
  std::lock_guard lock(mu_);
  for (unsigned i = 0; i < base_; ++i)
    spawn();
  monitorRunning_ = true;
  std::thread([this] { monitor(); }).detach();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  monitorCv_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0 && !monitorRunning_; });
}

unsigned WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

// Called with mu_ held.
void WorkerPool::spawn() {
  ++threads_;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    zelta::log::info("worker pool: cannot start a thread: {}", e.what());
  }
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back({std::chrono::steady_clock::now(), std::move(job)});
  if (idle_ == 0 && threads_ == 0) spawn();
  if (idle_ > 0) cv_.notify_one();
  // A monitor that is ticking sees the job at its next tick; only one asleep
  // for good needs waking, so a busy pool costs no extra wake-up per job.
  if (monitorAsleep_) {
    monitorAsleep_ = false;
    monitorCv_.notify_one();
  }
}

// Adds a thread whenever the oldest queued job has waited kGrowAfter and no
// worker is idle: then every worker is busy with something slow. A job that
// waits beside an idle worker waits for a processor, which another thread
// would not give it; growing then would ratchet the pool up to its maximum
// under a steady load on a busy machine.
void WorkerPool::monitor() {
  // Ticks while jobs come and go, and sleeps until the next job only after
  // a while with none.
  constexpr int kQuietTicks = 64;
  int quiet = 0;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (jobs_.empty()) {
      if (++quiet < kQuietTicks) {
        monitorCv_.wait_for(lock, kGrowAfter);
      } else {
        monitorAsleep_ = true;
        monitorCv_.wait(lock, [this] { return stopping_ || !monitorAsleep_; });
        quiet = 0;
      }
      continue;
    }
    quiet = 0;
    auto waited = std::chrono::steady_clock::now() - jobs_.front().queued;
    if (waited >= kGrowAfter) {
      if (threads_ < max_ && idle_ == 0) spawn();
      monitorCv_.wait_for(lock, kGrowAfter);
    } else {
      monitorCv_.wait_for(lock, kGrowAfter - waited);
    }
  }
  monitorRunning_ = false;
  gone_.notify_all();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool timedOut = !cv_.wait_for(lock, idleExit_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && (stopping_ || (timedOut && threads_ > base_))) break;
    if (jobs_.empty()) continue;
    auto job = std::move(jobs_.front().fn);
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captures outside the lock
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) gone_.notify_all();
}

// Called with mu_ held: waits for room below the high-water mark, then
// appends. False when the receiver left.
bool BodyPipe::appendLocked(std::unique_lock<std::mutex>& lock, std::string_view piece) {
  cv_.wait(lock, [this] { return cancelled_ || buf_.size() - pos_ < kHighWater; });
  if (cancelled_) return false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_ += piece;
  return true;
}

bool BodyPipe::push(std::string piece) {
  {
    std::unique_lock lock(mu_);
    if (!appendLocked(lock, piece)) return false;
  }
  wake_();
  return true;
}

bool BodyPipe::hand(std::string& piece) {
  {
    std::unique_lock lock(mu_);
    if (piece.size() >= kHighWater) {
      cv_.wait(lock, [this] { return cancelled_ || pos_ == buf_.size(); });
      if (cancelled_) return false;
      buf_.swap(piece);
      pos_ = 0;
    } else if (!appendLocked(lock, piece)) {
      return false;
    }
  }
  piece.clear();
  wake_();
  return true;
}

void BodyPipe::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  wake_();
}

void BodyPipe::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

BodyPipe::Take BodyPipe::take(std::string& out, std::size_t max) {
  std::lock_guard lock(mu_);
  std::size_t avail = buf_.size() - pos_;
  if (avail == 0) return finished_ ? Take::kEnd : Take::kEmpty;
  std::size_t n = avail < max ? avail : max;
  out.append(buf_, pos_, n);
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  cv_.notify_all();
  return Take::kData;
}

BodyPipe::Take BodyPipe::takeInto(char* dst, std::size_t max, std::size_t& n) {
  std::lock_guard lock(mu_);
  std::size_t avail = buf_.size() - pos_;
  n = 0;
  if (avail == 0) return finished_ ? Take::kEnd : Take::kEmpty;
  n = avail < max ? avail : max;
  std::memcpy(dst, buf_.data() + pos_, n);
  pos_ += n;
  cv_.notify_all();
  return Take::kData;
}

}  // namespace zelta::net
