// Breaking a thread out of a read that blocks in the kernel.
//
// Each thread that may block on a source read gets, on first use, one shared
// cancel handle: the thread itself, a process-unique 64-bit id and a
// cancel-pending flag. Cancelling sets the flag and sends the thread a
// real-time signal whose handler does nothing and is installed without
// SA_RESTART, so a read(), pread() or open() waiting interruptibly returns
// EINTR. The read loops (retry_unless_cancelled) retry EINTR only while the
// calling thread has no cancel pending, so the read then fails.
//
// Limit: a thread in uninterruptible disk sleep (a device request in flight)
// is not woken. Its read ends only when the device answers or the kernel's
// own timeout fires; the next check of the run control then stops the work.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>

namespace kld::platform {

class ThreadCancelHandle;

// The calling thread's id: numbered from 1 in the order threads first ask,
// never reused within the process (not the kernel's thread id).
std::uint64_t current_thread_id();

// The calling thread's handle, made on first use and shared by every holder;
// null when the cancel signal cannot be installed (the thread then cannot be
// broken out of a blocked read, and nothing else changes).
std::shared_ptr<ThreadCancelHandle> current_thread_cancel_handle();

// True while a cancel of the calling thread is pending. Cheap: a thread-local
// read and one atomic load.
bool current_thread_cancel_pending();

std::uint64_t cancel_handle_thread_id(const ThreadCancelHandle& handle);
bool cancel_handle_pending(const ThreadCancelHandle& handle);
// Marks the cancel pending and signals the thread. Whoever calls this must
// know that the thread is still running: the registries hold a thread's
// handle only while that thread is registered, and a thread unregisters
// before it ends.
void cancel_thread_io(ThreadCancelHandle& handle);
// Ends a pending cancel (when the registration that received it ends).
void clear_thread_cancel(ThreadCancelHandle& handle);

// Runs a system call that answers -1 with errno on failure. EINTR is retried
// while the calling thread has no cancel pending; with one pending the call
// is not started again (nor at all) and -1 with EINTR is answered.
template <typename Call>
auto retry_unless_cancelled(Call&& call) -> decltype(call()) {
  for (;;) {
    if (current_thread_cancel_pending()) {
      errno = EINTR;
      return -1;
    }
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace kld::platform
