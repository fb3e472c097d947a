// The run control every long operation carries: a scan, a source
// verification, an image registration, a storage-health read, an EXT review
// step, an acquisition, a foreground read. Commands pause, resume and cancel
// through it, readers count their reads on it and raise its stop flag after a
// run of failures, and a cancel breaks the blocked reads of the threads
// registered with it.
//
// A control is shared through ScanControlPtr; two handles denote the same
// control only when they point to the same record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/poisoning_mutex.h"
#include "engine/sources/lane_lock.h"
#include "platform/thread_cancel.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::engine {

enum class RunState : std::uint8_t { Running = 0, Paused = 1, Cancelled = 2, Proceed = 3 };

// The failed reads in a row that raise the stop flag.
inline constexpr std::uint64_t FAILURE_STREAK_LIMIT = 16;
// Paused work looks at the state again after this sleep.
inline constexpr std::chrono::milliseconds PAUSE_POLL{80};

class ScanControl;
class IoThreadRegistration;
using ScanControlPtr = std::shared_ptr<ScanControl>;

class ScanControl final : public zephrin::block::CancelHook {
  struct Passkey {};
  // What a derived control shares with its parent.
  struct RunFlags {
    std::atomic<RunState> state{RunState::Running};
    std::atomic<bool> stop{false};
    std::atomic<bool> stop_requested{false};
  };

 public:
  // Running, no stop, counters 0, nobody registered.
  static ScanControlPtr create();
  // Through create() and derive_scan_control() only.
  explicit ScanControl(Passkey);
  ScanControl(Passkey, std::shared_ptr<RunFlags> flags);
  ScanControl(const ScanControl&) = delete;
  ScanControl& operator=(const ScanControl&) = delete;

  RunState state() const { return flags_->state.load(std::memory_order_acquire); }
  // Raised by the readers themselves after FAILURE_STREAK_LIMIT failed reads
  // in a row; never by a user's cancel.
  bool stop_flag() const { return flags_->stop.load(std::memory_order_acquire); }
  // Set by every stop request, also in proceed: an interactive scope or lane
  // run of this control counts as ended once it is set.
  bool stop_requested() const { return flags_->stop_requested.load(std::memory_order_acquire); }
  // Cancelled, or the stop flag raised while not proceeding. Paused is not
  // stopped.
  bool is_stopped() const;

  // Running -> paused; false from any other state.
  bool pause();
  // Paused -> running; false from any other state.
  bool resume();
  // Marks the stop requested; moves running or paused to cancelled (never
  // proceed); then breaks the blocked reads of the registered threads.
  void request_stop();
  // The owner's end of the operation: stores proceed, so a later cancel has
  // no effect and checks pass, and answers the state it replaced.
  RunState finish();

  // Read counters. A reader that counts decides at the start of a read
  // whether it counts (not in proceed) and reports the end of counted reads.
  void count_read_started() { read_requests_.fetch_add(1, std::memory_order_relaxed); }
  void count_read_succeeded(std::uint64_t bytes);
  // Counts a failed read unless it was broken by a cancel (the calling
  // thread's cancel is pending, or the state is cancelled): a cancel never
  // reads as a failing disk. The 16th failure in a row raises the stop flag.
  void count_read_failed();
  std::uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  std::uint64_t read_requests() const { return read_requests_.load(std::memory_order_relaxed); }
  std::uint64_t read_failures() const { return read_failures_.load(std::memory_order_relaxed); }
  std::uint64_t failure_streak() const { return failure_streak_.load(std::memory_order_relaxed); }

  // The interactive lane (engine/scan/interactive_lane.h): held by a lane run
  // for its whole duration and by a background chunk read for that chunk.
  LaneLock& lane_lock() const { return lane_lock_; }
  std::atomic<bool>& lane_busy() const { return lane_busy_; }

  // The library's cancel interface. cancel_requested: the continue check
  // without waiting. check_verification_cancel: the continue check, which
  // waits while paused outside an interactive scope.
  bool cancel_requested() const override;
  std::expected<void, std::string> check_verification_cancel() const override;

 private:
  friend class IoThreadRegistration;
  friend IoThreadRegistration register_io_thread(const ScanControlPtr& control);
  friend void cancel_pending_io(const ScanControl& control);
  friend ScanControlPtr derive_scan_control(const ScanControlPtr& control);

  bool register_thread(std::uint64_t id,
                       std::shared_ptr<kld::platform::ThreadCancelHandle> handle) const;
  void unregister_thread(std::uint64_t id, kld::platform::ThreadCancelHandle& handle) const;

  std::shared_ptr<RunFlags> flags_;
  std::atomic<std::uint64_t> bytes_read_{0};
  std::atomic<std::uint64_t> read_requests_{0};
  std::atomic<std::uint64_t> read_failures_{0};
  std::atomic<std::uint64_t> failure_streak_{0};
  mutable kld::base::PoisoningMutex io_lock_;
  // One entry per thread id; a vector, so a registration per read chunk
  // reuses its room instead of allocating.
  mutable std::vector<std::pair<std::uint64_t, std::shared_ptr<kld::platform::ThreadCancelHandle>>>
      io_threads_;
  mutable LaneLock lane_lock_;
  mutable std::atomic<bool> lane_busy_{false};
};

// The guard of one thread's entry in a control's registry; dropping it (on
// the registering thread) removes the entry and ends a cancel pending on the
// thread. Holds no id when nothing was registered. Moving it hands the
// entry on; it must still be dropped on the thread that registered.
class IoThreadRegistration {
 public:
  ~IoThreadRegistration();
  IoThreadRegistration(IoThreadRegistration&& other) noexcept
      : control_(std::move(other.control_)),
        handle_(std::move(other.handle_)),
        id_(std::exchange(other.id_, std::nullopt)) {}
  IoThreadRegistration& operator=(IoThreadRegistration&&) = delete;
  IoThreadRegistration(const IoThreadRegistration&) = delete;
  IoThreadRegistration& operator=(const IoThreadRegistration&) = delete;
  const std::optional<std::uint64_t>& id() const { return id_; }

 private:
  friend IoThreadRegistration register_io_thread(const ScanControlPtr& control);
  IoThreadRegistration(ScanControlPtr control,
                       std::shared_ptr<kld::platform::ThreadCancelHandle> handle,
                       std::optional<std::uint64_t> id)
      : control_(std::move(control)), handle_(std::move(handle)), id_(id) {}
  ScanControlPtr control_;
  std::shared_ptr<kld::platform::ThreadCancelHandle> handle_;
  std::optional<std::uint64_t> id_;
};

// Registers the calling thread so that a cancel of the control breaks its
// blocked reads. Not in proceed (an operation told to proceed is never
// broken), not without a cancel handle, not while the registry is poisoned.
// One entry per thread: a second registration with the same control shares
// it, and whichever guard goes first removes it.
IoThreadRegistration register_io_thread(const ScanControlPtr& control);

// When the control is cancelled, breaks the blocked reads of every thread
// registered with it (nothing when its registry is poisoned).
void cancel_pending_io(const ScanControl& control);

// A control sharing the given one's state, stop flag and stop request, with
// its own counters, lane and registry: cancelling either does not break the
// reads registered only with the other.
ScanControlPtr derive_scan_control(const ScanControlPtr& control);

}  // namespace kld::engine
