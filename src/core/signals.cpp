/*
 * Turns process signals into queue entries. The first subscribe call starts a detached thread that
 * waits for signals and pushes each into the queues registered for it, and pop hands them out in
 * order of arrival. The hub's mutex guards the signal set and the subscription list, while each
 * queue has a mutex of its own.
 */
#include "core/signals.h"

#include <csignal>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace zelta::signals {

void Queue::push(int sig) {
  {
    std::lock_guard g(mu_);
    q_.push_back(sig);
  }
  cv_.notify_all();
}

int Queue::pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty(); });
  int s = q_.front();
  q_.pop_front();
  return s;
}

namespace {

struct Hub {
  std::mutex mu;
  sigset_t set;
  std::vector<std::pair<int, std::shared_ptr<Queue>>> subs;
  bool started = false;
};

// Allocated once and never deleted, since the detached watcher may still use it while the process
// exits.
Hub& hub() {
  static Hub* h = [] {
    auto* x = new Hub;
    sigemptyset(&x->set);
    return x;
  }();
  return *h;
}

void watch() {
  Hub& h = hub();
  for (;;) {
    sigset_t set;
    {
      std::lock_guard g(h.mu);
      set = h.set;
    }
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    std::lock_guard g(h.mu);
    for (auto& [s, q] : h.subs)
      if (s == sig) q->push(sig);
  }
}

}  // namespace

void subscribe(const std::shared_ptr<Queue>& q, std::initializer_list<int> sigs) {
  Hub& h = hub();
  std::lock_guard g(h.mu);
  sigset_t add;
  sigemptyset(&add);
  for (int s : sigs) {
    sigaddset(&h.set, s);
    sigaddset(&add, s);
    h.subs.emplace_back(s, q);
  }
  // Comes before the thread is started, so that the watcher inherits the block that sigwaitinfo
  // relies on.
  pthread_sigmask(SIG_BLOCK, &add, nullptr);
  if (!h.started) {
    h.started = true;
    std::thread(watch).detach();
  }
}

std::string name(int sig) {
  std::string n = strsignal(sig);
  for (auto& c : n)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

}  // namespace zelta::signals
