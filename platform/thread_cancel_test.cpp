/*
 * Checks that a cancel ends a blocked read or open, that other signals do not, and that handles
 * and ids belong to one thread. The FIFO tests share an order: the worker publishes its tid, and
 * its handle where needed, through a promise, the test waits until the kernel shows it asleep, and
 * only then signals it. Signalling sooner could let the pending flag stop the call before it
 * starts, and the wake-up itself would go untested.
 */
#include "platform/thread_cancel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/temp_dir_test_support.h"
#include "platform/thread_cancel_test_support.h"

namespace kld::platform {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_ms;
using testing::wait_until_asleep;

class ThreadCancelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }
  testing::TempDir dir_;
  // Built from dir_, which must therefore stay declared before it.
  std::string fifo_ = dir_ / "fifo";
};

// A thread blocked in the kernel, with what it needs to be cancelled.
struct Blocked {
  std::shared_ptr<ThreadCancelHandle> handle;
  // The kernel's thread id, as /proc/self/task lists it, not the number from current_thread_id.
  pid_t tid = 0;
};

TEST_F(ThreadCancelTest, ACancelledReadFailsWithEintr) {
  // Read-write: the open does not wait, the read does.
  const int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::promise<Blocked> ready;
  std::string answer;
  std::thread reader([&] {
    Blocked b{current_thread_cancel_handle(), static_cast<pid_t>(::syscall(SYS_gettid))};
    ready.set_value(b);
    char c;
    const ssize_t n = retry_unless_cancelled([&] { return ::read(fd, &c, 1); });
    // errno is per thread, so the text is made here; the test reads answer only after join.
    answer = n < 0 ? IoError::from_errno(errno).text : "read";
  });
  Blocked b = ready.get_future().get();
  ASSERT_NE(b.handle, nullptr);
  ASSERT_TRUE(wait_until_asleep(b.tid));
  EXPECT_FALSE(cancel_handle_pending(*b.handle));
  const auto start = std::chrono::steady_clock::now();
  cancel_thread_io(*b.handle);
  reader.join();
  // Nothing is ever written to the FIFO, so only the signal can end the read.
  EXPECT_LT(elapsed_ms(start), 200ms);
  EXPECT_EQ(answer, "Interrupted system call (os error 4)");
  // The handle is shared, so it outlives the reader, and the flag stays set until someone clears
  // it.
  EXPECT_TRUE(cancel_handle_pending(*b.handle));
  ::close(fd);
}

TEST_F(ThreadCancelTest, AnOpenWaitingForAWriterIsBrokenToo) {
  std::promise<Blocked> ready;
  std::string answer;
  std::thread opener([&] {
    ready.set_value({current_thread_cancel_handle(), static_cast<pid_t>(::syscall(SYS_gettid))});
    auto f = ReadOnlyFile::open(fifo_);  // a FIFO's read end waits for a writer
    answer = f ? "opened" : f.error().text;
  });
  Blocked b = ready.get_future().get();
  ASSERT_TRUE(wait_until_asleep(b.tid));
  cancel_thread_io(*b.handle);
  opener.join();
  EXPECT_EQ(answer, "Interrupted system call (os error 4)");
}

// A signal handler cannot capture, hence a global; it is atomic because the reader's thread writes
// it while the test polls.
std::atomic<int> other_signals{0};
void count_signal(int) { other_signals.fetch_add(1); }

TEST_F(ThreadCancelTest, OtherInterruptionsAreRetried) {
  // Another signal without SA_RESTART interrupts the read too; with no
  // cancel pending the loop reads again.
  struct sigaction action {
  }, old{};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  const int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::promise<pid_t> ready;
  // Set before the promise is fulfilled, so it holds the reader's thread once the future is ready.
  std::atomic<pthread_t> self{};
  std::string answer;
  std::thread reader([&] {
    self = ::pthread_self();
    (void)current_thread_cancel_handle();
    ready.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    char c = 0;
    const ssize_t n = retry_unless_cancelled([&] { return ::read(fd, &c, 1); });
    answer = n == 1 ? std::string(1, c) : IoError::from_errno(errno).text;
  });
  const pid_t tid = ready.get_future().get();
  ASSERT_TRUE(wait_until_asleep(tid));
  ::pthread_kill(self, SIGUSR1);
  // Delivery may lag behind pthread_kill, so allow about 200 * 5 ms = 1 s for the handler to run.
  for (int i = 0; i < 200 && other_signals.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(other_signals.load(), 1);
  // Asleep again after the handler ran means the read was restarted; the byte written next then
  // ends it.
  ASSERT_TRUE(wait_until_asleep(tid));
  ASSERT_EQ(::write(fd, "k", 1), 1);
  reader.join();
  EXPECT_EQ(answer, "k");
  ::close(fd);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(ThreadCancel, APendingCancelStopsCallsBeforeTheyStart) {
  // Runs in a thread of its own so that the pending flag never touches the test runner's thread.
  std::thread([] {
    auto handle = current_thread_cancel_handle();
    ASSERT_NE(handle, nullptr);
    int calls = 0;
    auto call = [&] {
      ++calls;
      return 0;
    };
    EXPECT_EQ(retry_unless_cancelled(call), 0);
    // Signals this very thread: the no-op handler runs, nothing else.
    cancel_thread_io(*handle);
    EXPECT_TRUE(current_thread_cancel_pending());
    errno = 0;
    EXPECT_EQ(retry_unless_cancelled(call), -1);
    EXPECT_EQ(errno, EINTR);
    // Still 1: the cancelled attempt returned without running the call.
    EXPECT_EQ(calls, 1);
    clear_thread_cancel(*handle);
    EXPECT_FALSE(current_thread_cancel_pending());
    EXPECT_EQ(retry_unless_cancelled(call), 0);
    EXPECT_EQ(calls, 2);
  }).join();
}

TEST(ThreadCancel, OneHandleAndOneIdPerThread) {
  auto mine = current_thread_cancel_handle();
  EXPECT_EQ(mine, current_thread_cancel_handle());
  EXPECT_EQ(cancel_handle_thread_id(*mine), current_thread_id());
  std::set<std::uint64_t> ids{current_thread_id()};
  for (int i = 0; i < 4; ++i) {
    std::thread([&] {
      auto h = current_thread_cancel_handle();
      // mine is still held, so its address cannot be reused for h.
      EXPECT_NE(h, mine);
      ids.insert(cancel_handle_thread_id(*h));
    }).join();
  }
  // One id from this thread plus four from threads that ran one after another: ended threads do
  // not give their ids back.
  EXPECT_EQ(ids.size(), 5u);
  // 0 marks a thread that has not asked for an id yet.
  EXPECT_EQ(ids.count(0), 0u);
}

}  // namespace
}  // namespace kld::platform
