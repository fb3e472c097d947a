/*
 * Drives an operation's run state through atomic exchanges, counts its reads and breaks the
 * blocked reads of its threads. The state and both stop marks sit in a record that derived
 * controls share, while counters and the thread registry belong to each control. A cancel stores
 * the cancelled state before it locks the registry, so a thread that registers first and checks
 * the state afterwards is either found by the cancel or sees it. Registration, removal and the
 * sending of cancels all hold the same lock.
 */
#include "engine/sources/scan_control.h"

#include <algorithm>

#include "engine/sources/continue_check.h"

namespace kld::engine {

ScanControl::ScanControl(Passkey) : flags_(std::make_shared<RunFlags>()) {}
ScanControl::ScanControl(Passkey, std::shared_ptr<RunFlags> flags) : flags_(std::move(flags)) {}

ScanControlPtr ScanControl::create() { return std::make_shared<ScanControl>(Passkey{}); }

bool ScanControl::is_stopped() const {
  // Loaded once, so both tests judge the same state even if another thread changes it meanwhile.
  const RunState s = state();
  return s == RunState::Cancelled || (s != RunState::Proceed && stop_flag());
}

bool ScanControl::pause() {
  RunState expected = RunState::Running;
  // The strong form has no spurious failure, so false really means the state was not running, and
  // a cancel is never overwritten by a pause.
  return flags_->state.compare_exchange_strong(expected, RunState::Paused,
                                               std::memory_order_acq_rel);
}

bool ScanControl::resume() {
  RunState expected = RunState::Paused;
  return flags_->state.compare_exchange_strong(expected, RunState::Running,
                                               std::memory_order_acq_rel);
}

void ScanControl::request_stop() {
  flags_->stop_requested.store(true, std::memory_order_release);
  RunState s = state();
  // A failed exchange reloads s. A racing resume is therefore retried from running, while a racing
  // finish() ends the loop with proceed kept.
  while (s != RunState::Proceed && s != RunState::Cancelled) {
    if (flags_->state.compare_exchange_weak(s, RunState::Cancelled, std::memory_order_acq_rel))
      break;
  }
  cancel_pending_io(*this);
}

RunState ScanControl::finish() {
  // An exchange and not a plain store, so a cancel that arrived just before the end is still
  // reported to the owner.
  return flags_->state.exchange(RunState::Proceed, std::memory_order_acq_rel);
}

void ScanControl::count_read_succeeded(std::uint64_t bytes) {
  bytes_read_.fetch_add(bytes, std::memory_order_relaxed);
  failure_streak_.store(0, std::memory_order_relaxed);
}

void ScanControl::count_read_failed() {
  if (state() == RunState::Cancelled || kld::platform::current_thread_cancel_pending()) return;
  read_failures_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t before = failure_streak_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add answers the old value, so 15 means this is the 16th failure. The streak is this
  // control's own, but the flag it raises also stops the controls sharing its flags.
  if (before + 1 >= FAILURE_STREAK_LIMIT) flags_->stop.store(true, std::memory_order_release);
}

bool ScanControl::cancel_requested() const {
  return !run_may_continue(*this, /*wait_while_paused=*/false);
}

std::expected<void, std::string> ScanControl::check_verification_cancel() const {
  return kld::engine::check_verification_cancel(*this);
}

bool ScanControl::register_thread(std::uint64_t id,
                                  std::shared_ptr<kld::platform::ThreadCancelHandle> handle) const {
  auto guard = io_lock_.lock();
  if (guard.poisoned()) return false;
  for (auto& entry : io_threads_) {
    if (entry.first == id) {
      entry.second = std::move(handle);
      return true;
    }
  }
  io_threads_.emplace_back(id, std::move(handle));
  return true;
}

void ScanControl::unregister_thread(std::uint64_t id,
                                    kld::platform::ThreadCancelHandle& handle) const {
  auto guard = io_lock_.lock();
  if (!guard.poisoned()) {
    auto it = std::find_if(io_threads_.begin(), io_threads_.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it != io_threads_.end()) {
      // The last entry fills the gap, as order does not matter; the test avoids moving an entry
      // onto itself.
      if (it != io_threads_.end() - 1) *it = std::move(io_threads_.back());
      io_threads_.pop_back();
    }
  }
  // Under the lock: once the entry is gone this control sends no more.
  kld::platform::clear_thread_cancel(handle);
}

IoThreadRegistration::~IoThreadRegistration() {
  // A moved-from guard has no id, so only the final holder unregisters.
  if (id_) control_->unregister_thread(*id_, *handle_);
}

IoThreadRegistration register_io_thread(const ScanControlPtr& control) {
  if (control->state() == RunState::Proceed)
    return IoThreadRegistration(control, nullptr, std::nullopt);
  auto handle = kld::platform::current_thread_cancel_handle();
  if (!handle) return IoThreadRegistration(control, nullptr, std::nullopt);
  const std::uint64_t id = kld::platform::current_thread_id();
  // The handle is passed as a copy because the returned guard needs it too, to clear the cancel
  // later.
  if (!control->register_thread(id, handle))
    return IoThreadRegistration(control, nullptr, std::nullopt);
  return IoThreadRegistration(control, std::move(handle), id);
}

void cancel_pending_io(const ScanControl& control) {
  if (control.state() != RunState::Cancelled) return;
  auto guard = control.io_lock_.lock();
  if (guard.poisoned()) return;
  for (auto& [id, handle] : control.io_threads_) kld::platform::cancel_thread_io(*handle);
}

ScanControlPtr derive_scan_control(const ScanControlPtr& control) {
  return std::make_shared<ScanControl>(ScanControl::Passkey{}, control->flags_);
}

}  // namespace kld::engine
