#pragma once
// The program's own long-running threads (the scan thread, the acquisition
// worker) are counted here, so that the program's end can wait for them:
// they reach the host, the notifier and the disk topology, which end with
// the program.
#include <condition_variable>
#include <mutex>

namespace kld::app {

class WorkerThreads {
 public:
  // Blocks until every worker counted so far has ended.
  void wait_idle();

 private:
  friend class WorkerToken;
  std::mutex mutex_;
  std::condition_variable idle_;
  long running_ = 0;
};

// The process's count; never destroyed, so a worker that ends after the
// program's end still finds it.
WorkerThreads& worker_threads();

// One worker's place in the count: taken before its thread starts, given
// back when the token is destroyed, as the thread's last act.
class WorkerToken {
 public:
  WorkerToken();
  ~WorkerToken();
  WorkerToken(WorkerToken&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  WorkerToken(const WorkerToken&) = delete;
  WorkerToken& operator=(const WorkerToken&) = delete;
  WorkerToken& operator=(WorkerToken&&) = delete;

 private:
  bool counted_ = true;
};

}  // namespace kld::app
