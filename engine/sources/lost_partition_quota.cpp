/*
 * Bounds a partition search by bytes, time and cancellation. The reader tests a whole request
 * against the budget and then loops over pieces: poll for a stop, charge the piece, read it from
 * the inner source. Refusals and read failures leave their reason in the shared quota, where the
 * search finds it at its end. The used count and the stop reason are accessed under the lock; the
 * other members are set at construction and read without it.
 */
#include "engine/sources/lost_partition_quota.h"

#include <thread>

#include "engine/sources/interactive_scope.h"

namespace kld::engine {

namespace {

// Code 0 marks an error that no system call raised; the text tells a spent quota from a stop.
zephrin::block::BlockError other_io(std::string_view text) {
  return zephrin::block::BlockError::io(kld::platform::IoError{0, std::string(text)});
}

}  // namespace

std::string_view deep_stop_reason_text(DeepStopReason r) {
  switch (r) {
    case DeepStopReason::CompleteScope:
      return "complete_scope";
    case DeepStopReason::Cancelled:
      return "cancelled";
    case DeepStopReason::ReadLimit:
      return "read_limit";
    case DeepStopReason::TimeLimit:
      return "time_limit";
    case DeepStopReason::CandidateLimit:
      return "candidate_limit";
    case DeepStopReason::HitLimit:
      return "hit_limit";
    case DeepStopReason::ReadError:
      return "read_error";
    case DeepStopReason::TableLimit:
      return "table_limit";
  }
  return "read_error";
}

PartitionReadQuota::PartitionReadQuota(zephrin::block::SharedSource inner,
                                       std::uint64_t time_limit_seconds, std::uint64_t read_budget,
                                       ScanControlPtr control)
    : inner_(std::move(inner)),
      time_limit_(time_limit_seconds),
      read_budget_(read_budget),
      control_(std::move(control)),
      started_(std::chrono::steady_clock::now()) {}

void PartitionReadQuota::set_stop_reason(DeepStopReason reason) {
  const std::lock_guard guard(lock_);
  // A read that fails after a cancel therefore does not turn cancelled into read_error.
  if (!stop_) stop_ = reason;
}

std::optional<DeepStopReason> PartitionReadQuota::stop_reason() const {
  const std::lock_guard guard(lock_);
  return stop_;
}

// The order of the checks decides the reason when several apply: a search both cancelled and out
// of time reports cancelled.
std::optional<DeepStopReason> PartitionReadQuota::poll_stop() {
  const InteractiveState scope = interactive_budget_state();
  if (scope == InteractiveState::Ended) {
    set_stop_reason(DeepStopReason::Cancelled);
  } else if (control_) {
    // Foreground work inside a live scope is never held by a pause.
    if (scope == InteractiveState::NoScope) {
      while (control_->state() == RunState::Paused) std::this_thread::sleep_for(PAUSE_POLL);
    }
    if (control_->is_stopped()) set_stop_reason(DeepStopReason::Cancelled);
  }
  // Whole seconds are compared, rounded down: with a limit of 5, 4.9 s goes on and 5.0 s stops. A
  // pause does not move the start time, so waiting counts too.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  if (static_cast<std::uint64_t>(elapsed.count()) >= time_limit_)
    set_stop_reason(DeepStopReason::TimeLimit);
  return stop_reason();
}

std::uint64_t PartitionReadQuota::remaining_read_budget() const {
  const std::lock_guard guard(lock_);
  return used_ >= read_budget_ ? 0 : read_budget_ - used_;
}

std::uint64_t PartitionReadQuota::used() const {
  const std::lock_guard guard(lock_);
  return used_;
}

bool PartitionReadQuota::charge(std::uint64_t bytes) {
  const std::lock_guard guard(lock_);
  const std::uint64_t left = used_ >= read_budget_ ? 0 : read_budget_ - used_;
  // A charge is all or nothing: with 100 bytes left, 101 takes none and records the limit, while
  // 100 passes and leaves 0.
  if (left < bytes) {
    if (!stop_) stop_ = DeepStopReason::ReadLimit;
    return false;
  }
  used_ += bytes;
  return true;
}

zephrin::block::BlockResult<std::uint64_t> BoundedPartitionReader::read_at(
    std::uint64_t offset, std::span<std::uint8_t> buf) const {
  const auto& inner = quota_->inner();
  const std::uint64_t length = buf.size();
  // Testing the offset first keeps the subtraction from wrapping, and offset + length, which could
  // overflow, is never formed for the test.
  if (offset > inner->len() || length > inner->len() - offset)
    return std::unexpected(zephrin::block::BlockError::out_of_bounds(offset, length, inner->len()));
  // Refuses up front, so a request the budget cannot cover does not spend part of it. The charge
  // below still decides, since another thread may use bytes in between.
  if (quota_->remaining_read_budget() < length) {
    quota_->set_stop_reason(DeepStopReason::ReadLimit);
    return std::unexpected(other_io(PARTITION_QUOTA_REACHED));
  }
  std::uint64_t done = 0;
  while (done < length) {
    if (quota_->poll_stop()) return std::unexpected(other_io(PARTITION_DISCOVERY_STOPPED));
    // A read of 2.5 MiB becomes pieces of 1, 1 and 0.5 MiB, with a poll before each.
    const std::uint64_t piece = std::min(length - done, PARTITION_READ_PIECE);
    if (!quota_->charge(piece)) return std::unexpected(other_io(PARTITION_QUOTA_REACHED));
    auto got = inner->read_at(offset + done, buf.subspan(done, piece));
    if (!got) {
      quota_->set_stop_reason(DeepStopReason::ReadError);
      return std::unexpected(got.error());
    }
    // The range was checked against the source length, so fewer bytes than asked count as a read
    // failure.
    if (*got != piece) {
      quota_->set_stop_reason(DeepStopReason::ReadError);
      return std::unexpected(zephrin::block::BlockError::short_read(piece, *got));
    }
    done += piece;
  }
  return length;
}

std::shared_ptr<const BoundedPartitionReader> new_bounded_partition_reader(
    zephrin::block::SharedSource inner, std::uint64_t time_limit_seconds, std::uint64_t read_budget,
    ScanControlPtr control) {
  auto quota = std::make_shared<PartitionReadQuota>(std::move(inner), time_limit_seconds,
                                                    read_budget, std::move(control));
  return std::make_shared<const BoundedPartitionReader>(std::move(quota));
}

SharedPartitionQuota quota_of(const zephrin::block::BlockSource& source) {
  // Only the source object itself is tested; a different source that wraps a bounded reader gives
  // null.
  if (auto* b = dynamic_cast<const BoundedPartitionReader*>(&source)) return b->quota();
  return nullptr;
}

}  // namespace kld::engine
