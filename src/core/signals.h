#pragma once
// Signal subscription: one watcher thread takes the subscribed signals with
// sigwaitinfo and hands each to every queue that subscribed to it.

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace zelta::signals {

class Queue {
 public:
  void push(int sig);
  // Blocks until a signal is there and takes it.
  int pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;
};

// Subscribes `q` to `sigs`. The signals are blocked in the calling thread,
// so call this on the main thread before other threads start: they inherit
// the mask and the watcher is then the only taker.
void subscribe(const std::shared_ptr<Queue>& q, std::initializer_list<int> sigs);

// The lower-case descriptive name: "hangup", "interrupt", "terminated".
std::string name(int sig);

}  // namespace zelta::signals
