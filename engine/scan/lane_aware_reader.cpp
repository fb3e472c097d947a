/*
 * Reads a request in chunks, taking each one through the same steps: get the lane lock unless this
 * thread's run already owns it, charge the scope, register the thread, read, then sort the
 * outcome. Background threads give way to a busy lane before and after they get the lock. A cancel
 * or ended scope is told apart from a source failure before anything is recorded or counted, so
 * unreadable ranges and failure counts reflect the source alone. The lock is dropped after each
 * chunk.
 */
#include "engine/scan/lane_aware_reader.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/checked.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/interactive_scope.h"
#include "engine/sources/mapped_acquisition.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

namespace {

// Used both as the sleep while the lane is busy and as the limit of one try for its lock, so the
// control is looked at again between tries.
constexpr std::chrono::milliseconds LANE_BACKOFF{5};

// Answers at once, without waiting: a paused control still counts as live, and the stop flag is
// ignored in Proceed.
bool live(const ScanControl& c) {
  const RunState s = c.state();
  return s == RunState::Proceed || (s != RunState::Cancelled && !c.stop_flag());
}

// These kinds say that bytes could not be had from the source; other errors, such as an overflow,
// say nothing about the range and leave no record.
bool failure_is_recorded(const BlockError& e) {
  return e.kind() == BlockError::Kind::ShortRead || e.kind() == BlockError::Kind::Unavailable ||
         e.kind() == BlockError::Kind::Io;
}

}  // namespace

LaneAwareReader::LaneAwareReader(zephrin::block::SharedSource inner, ScanControlPtr control,
                                 std::shared_ptr<UnreadableRangeSet> ranges, bool count_reads)
    : ForwardingSource(std::move(inner)),
      control_(std::move(control)),
      ranges_(std::move(ranges)),
      count_reads_(count_reads) {}

BlockResult<std::uint64_t> LaneAwareReader::read_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> buf) const {
  const auto unavailable = [] { return std::unexpected(BlockError::unavailable()); };
  if (!scan_may_continue(*control_)) return unavailable();
  const std::uint64_t wanted = buf.size();
  if (wanted == 0) return 0;
  if (wanted > zephrin::block::MAX_READ_BYTES)
    return std::unexpected(BlockError::request_too_large(wanted));

  const std::optional<InteractiveScope>& scope = interactive_scope_slot();
  const bool scoped = scope.has_value();
  // The thread's interactive run owns this very control's lane.
  const bool owner = scoped && scope->control == control_;
  // A scoped thread registers under its own run's control, even when this reader is bound to
  // another, so cancelling that run breaks the read.
  const ScanControlPtr& reg_control = scoped ? scope->control : control_;
  const bool record = ranges_ && (scoped || control_->state() == RunState::Proceed || count_reads_);
  const auto record_range = [&](std::uint64_t start, std::uint64_t length) {
    if (record) ranges_->insert(start, length, len());
  };

  std::uint64_t done = 0;
  while (done < wanted) {
    // A read of 2.5 MiB takes chunks of 1, 1 and 0.5 MiB.
    const std::uint64_t chunk = std::min(wanted - done, LANE_CHUNK);
    std::optional<LaneLock::Guard> lane;
    // The owner's LaneRun has held this lock since admission, so the owner must not wait for it
    // here.
    if (!owner) {
      for (;;) {
        if (!scan_may_continue(*control_)) return unavailable();
        if (!scoped && control_->lane_busy().load(std::memory_order_acquire)) {
          std::this_thread::sleep_for(LANE_BACKOFF);
          continue;
        }
        if (scoped) {
          lane.emplace(control_->lane_lock().lock());
        } else if (auto got = control_->lane_lock().try_lock_unwanted(control_->lane_busy(),
                                                                      LANE_BACKOFF)) {
          lane.emplace(std::move(*got));
        } else {
          continue;  // wanted by a run, or held: look at the control again
        }
        if (lane->poisoned()) return unavailable();
        if (scoped) break;
        if (control_->state() == RunState::Paused ||
            control_->lane_busy().load(std::memory_order_acquire)) {
          // A pause or a run may have arrived between the first check and the lock. The guard has
          // to go before the next round: a run keeps the lane busy until it gets this lock, so
          // waiting with it held would block both.
          lane.reset();
          continue;
        }
        break;
      }
    }
    // Charged in full before the read, so a short answer costs the whole chunk.
    if (scoped && !charge_interactive_read(chunk)) return unavailable();

    const bool counted = !scoped && count_reads_ && control_->state() != RunState::Proceed;
    BlockResult<std::uint64_t> got = std::unexpected(BlockError::unavailable());
    bool broken = false;
    {
      // Registered before the checks below: a cancel that comes earlier is seen by them, and a
      // later one finds the thread registered.
      IoThreadRegistration registration = register_io_thread(reg_control);
      if (!live(*reg_control)) return unavailable();
      if (interactive_budget_state() == InteractiveState::Ended) return unavailable();
      if (counted) control_->count_read_started();
      const auto position = kld::base::checked_add(offset, done);
      if (!position) return std::unexpected(BlockError::integer_overflow());
      got = inner().read_at(*position, buf.subspan(done, chunk));
      // Asked before the registration ends, which clears it.
      broken = kld::platform::current_thread_cancel_pending();
    }
    // A read broken by a cancel is the cancel's, never the disk's.
    if (broken || reg_control->state() == RunState::Cancelled ||
        interactive_budget_state() == InteractiveState::Ended)
      return unavailable();
    // Cannot overflow: the same sum passed checked_add above.
    const std::uint64_t position = offset + done;
    if (!got) {
      if (failure_is_recorded(got.error())) {
        record_range(position, chunk);
        // Bytes a managed image never copied are refused by its map: no
        // device read failed, so they do not count towards a failing disk.
        if (counted && !is_missing_acquisition_range(got.error())) control_->count_read_failed();
      }
      // Ends the whole call, even when earlier chunks were already read into the buffer.
      return std::unexpected(got.error());
    }
    const std::uint64_t n = *got;
    if (n > chunk) return std::unexpected(BlockError::integer_overflow());
    if (counted) control_->count_read_succeeded(n);
    done += n;
    // With 1,000,000 bytes answered for a chunk of 1,048,576, the missing 48,576 are recorded and
    // the call returns what it has so far. An answer of 0 records the whole chunk.
    if (n < chunk) {
      record_range(position + n, chunk - n);
      return done;
    }
  }
  return wanted;
}

}  // namespace kld::engine
