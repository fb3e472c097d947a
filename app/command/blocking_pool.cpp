#include "app/command/blocking_pool.h"

#include <utility>

namespace kld::app {

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dropped.swap(queue_);
  }
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();  // joins
  dropped.clear();   // outside the lock: a dropped task's captures may answer
}

void BlockingPool::submit(std::move_only_function<void()> task) {
  std::unique_lock lock(mutex_);
  if (closing_) {
    lock.unlock();
    return;  // the task is destroyed unrun
  }
  queue_.push_back(std::move(task));
  // Each waiting thread takes one queued task; a task beyond them gets a new
  // thread, so no body ever waits for another to end.
  if (queue_.size() > idle_) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  lock.unlock();
  wake_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void BlockingPool::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty()) {
      if (closing_) return;
      ++idle_;
      const bool woken = wake_.wait(lock, stop, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (!woken) return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the thread waits again
    lock.lock();
  }
}

}  // namespace kld::app
