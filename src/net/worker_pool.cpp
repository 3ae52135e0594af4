#include "net/worker_pool.h"

#include <algorithm>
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
bool BodyPipe::waitRoom(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return cancelled_ || bytes_ < kHighWater; });
  return !cancelled_;
}

void BodyPipe::recycle(std::string& buf) {
  if (buf.capacity() == 0 || spare_.size() >= kSpares) return;
  buf.clear();
  spare_.push_back(std::move(buf));
}

bool BodyPipe::push(std::string piece) {
  return hand(piece);
}

bool BodyPipe::hand(std::string& piece) {
  if (piece.empty()) return true;
  {
    std::unique_lock lock(mu_);
    if (!waitRoom(lock)) return false;
    bytes_ += piece.size();
    if (!pieces_.empty() && pieces_.back().size() + piece.size() <= kJoin) {
      pieces_.back() += piece;
      piece.clear();
    } else {
      pieces_.push_back(std::move(piece));
      piece.clear();
      if (!spare_.empty()) {
        piece.swap(spare_.back());
        spare_.pop_back();
      }
    }
  }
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

BodyPipe::Take BodyPipe::take(std::string& out) {
  std::lock_guard lock(mu_);
  if (pieces_.empty()) return finished_ ? Take::kEnd : Take::kEmpty;
  std::string& first = pieces_.front();
  if (headPos_ == 0) {
    out.swap(first);
  } else {
    out.assign(first, headPos_);
  }
  recycle(first);
  pieces_.pop_front();
  headPos_ = 0;
  bytes_ -= out.size();
  cv_.notify_all();
  return Take::kData;
}

BodyPipe::Take BodyPipe::ready(std::size_t& n) {
  std::lock_guard lock(mu_);
  n = bytes_;
  if (n == 0) return finished_ ? Take::kEnd : Take::kEmpty;
  return Take::kData;
}

void BodyPipe::moveTo(std::string& out, std::size_t n) {
  std::lock_guard lock(mu_);
  while (n > 0 && !pieces_.empty()) {
    std::string& first = pieces_.front();
    std::size_t k = std::min(n, first.size() - headPos_);
    out.append(first, headPos_, k);
    headPos_ += k;
    bytes_ -= k;
    n -= k;
    if (headPos_ == first.size()) {
      recycle(first);
      pieces_.pop_front();
      headPos_ = 0;
    }
  }
  cv_.notify_all();
}

}  // namespace zelta::net
