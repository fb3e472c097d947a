#include "platform/thread_cancel.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace kld::platform {

class ThreadCancelHandle {
 public:
  ThreadCancelHandle(pthread_t thread, std::uint64_t id) : thread_(thread), id_(id) {}
  pthread_t thread_;
  std::uint64_t id_;
  std::atomic<bool> pending_{false};
};

namespace {

// Far from SIGRTMIN, which the C library and some runtimes take for their own.
int cancel_signal() { return SIGRTMIN + 5; }

void ignore_signal(int) {}

bool install_cancel_signal() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read must return EINTR
    installed = ::sigaction(cancel_signal(), &action, nullptr) == 0;
  });
  return installed;
}

std::atomic<std::uint64_t> next_thread_id{1};

thread_local std::uint64_t tls_thread_id = 0;
// The raw pointer answers the pending question without touching the
// shared_ptr's thread-local wrapper.
thread_local constinit ThreadCancelHandle* tls_handle_raw = nullptr;

// Owns the thread's share; forgets the raw pointer first when the thread ends.
struct HandleSlot {
  std::shared_ptr<ThreadCancelHandle> handle;
  ~HandleSlot() { tls_handle_raw = nullptr; }
};
thread_local HandleSlot tls_slot;

}  // namespace

std::uint64_t current_thread_id() {
  if (tls_thread_id == 0) tls_thread_id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return tls_thread_id;
}

std::shared_ptr<ThreadCancelHandle> current_thread_cancel_handle() {
  if (tls_slot.handle) return tls_slot.handle;
  if (!install_cancel_signal()) return nullptr;
  tls_slot.handle = std::make_shared<ThreadCancelHandle>(::pthread_self(), current_thread_id());
  tls_handle_raw = tls_slot.handle.get();
  return tls_slot.handle;
}

bool current_thread_cancel_pending() {
  return tls_handle_raw != nullptr && tls_handle_raw->pending_.load(std::memory_order_acquire);
}

std::uint64_t cancel_handle_thread_id(const ThreadCancelHandle& handle) { return handle.id_; }

bool cancel_handle_pending(const ThreadCancelHandle& handle) {
  return handle.pending_.load(std::memory_order_acquire);
}

void cancel_thread_io(ThreadCancelHandle& handle) {
  handle.pending_.store(true, std::memory_order_release);
  // A failure (the thread already gone) leaves nothing to break.
  (void)::pthread_kill(handle.thread_, cancel_signal());
}

void clear_thread_cancel(ThreadCancelHandle& handle) {
  handle.pending_.store(false, std::memory_order_release);
}

}  // namespace kld::platform
