#pragma once
// The pool command bodies block on: a thread per task in flight, grown while
// every thread is busy and kept for the next task.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kld::app {

class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Tasks still queued are dropped unrun (their captures are destroyed);
  // running ones are waited for.
  ~BlockingPool();

  void submit(std::move_only_function<void()> task);
  std::size_t threads() const;

 private:
  void work(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool closing_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace kld::app
