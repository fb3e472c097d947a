/*
 * Counts live worker tokens under one mutex and wakes the waiters when the count falls to zero.
 */
#include "app/shell/worker_threads.h"

namespace kld::app {

void WorkerThreads::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

WorkerThreads& worker_threads() {
  static WorkerThreads* threads = new WorkerThreads;
  return *threads;
}

WorkerToken::WorkerToken() {
  WorkerThreads& t = worker_threads();
  std::lock_guard lock(t.mutex_);
  ++t.running_;
}

WorkerToken::~WorkerToken() {
  // A moved-from token has handed its place on and must not count down.
  if (!counted_) return;
  WorkerThreads& t = worker_threads();
  std::lock_guard lock(t.mutex_);
  if (--t.running_ == 0) t.idle_.notify_all();
}

}  // namespace kld::app
