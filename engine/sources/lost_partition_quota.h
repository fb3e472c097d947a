// The read quota of a lost-partition search and the reader that charges it.
// Every byte the search, the table listing and candidate evaluation read is
// charged here before it is read, in pieces of at most 1 MiB, so a budget,
// a time limit or a cancel takes effect within one piece. The first stop
// reason recorded stays; the lock is never held across a read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/sources/scan_control.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

enum class DeepStopReason : std::uint8_t {
  CompleteScope = 0,
  Cancelled = 1,
  ReadLimit = 2,
  TimeLimit = 3,
  CandidateLimit = 4,
  HitLimit = 5,
  ReadError = 6,
  TableLimit = 7,
};
// "complete_scope", "cancelled", "read_limit", ...
std::string_view deep_stop_reason_text(DeepStopReason reason);

inline constexpr std::string_view PARTITION_QUOTA_REACHED = "Partition read quota reached";
inline constexpr std::string_view PARTITION_DISCOVERY_STOPPED = "Partition discovery stopped";
inline constexpr std::uint64_t PARTITION_READ_PIECE = 1'048'576;

class PartitionReadQuota {
 public:
  PartitionReadQuota(zephrin::block::SharedSource inner, std::uint64_t time_limit_seconds,
                     std::uint64_t read_budget, ScanControlPtr control);

  const zephrin::block::SharedSource& inner() const { return inner_; }
  const ScanControlPtr& control() const { return control_; }

  // Records `reason` unless one is recorded already.
  void set_stop_reason(DeepStopReason reason);
  // The recorded reason after asking the interactive scope, the control
  // (waiting out a pause outside a live scope) and the clock.
  std::optional<DeepStopReason> poll_stop();
  // The recorded reason without asking anything.
  std::optional<DeepStopReason> stop_reason() const;
  std::uint64_t remaining_read_budget() const;
  std::uint64_t used() const;
  // Takes `bytes` from the budget; false (read_limit recorded) when fewer
  // are left.
  bool charge(std::uint64_t bytes);

 private:
  mutable std::mutex lock_;
  std::uint64_t used_ = 0;
  std::optional<DeepStopReason> stop_;
  zephrin::block::SharedSource inner_;
  std::uint64_t time_limit_;
  std::uint64_t read_budget_;
  ScanControlPtr control_;
  std::chrono::steady_clock::time_point started_;
};
using SharedPartitionQuota = std::shared_ptr<PartitionReadQuota>;

// A source over the quota's inner source whose every read is charged.
class BoundedPartitionReader final : public zephrin::block::BlockSource {
 public:
  explicit BoundedPartitionReader(SharedPartitionQuota quota) : quota_(std::move(quota)) {}
  kld::base::Uuid id() const override { return quota_->inner()->id(); }
  std::uint64_t len() const override { return quota_->inner()->len(); }
  const zephrin::block::BlockGeometry& geometry() const override {
    return quota_->inner()->geometry();
  }
  std::string description() const override { return "bounded partition discovery"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;
  const SharedPartitionQuota& quota() const { return quota_; }

 private:
  SharedPartitionQuota quota_;
};

// A quota over `inner` and a shared bounded reader over it.
std::shared_ptr<const BoundedPartitionReader> new_bounded_partition_reader(
    zephrin::block::SharedSource inner, std::uint64_t time_limit_seconds, std::uint64_t read_budget,
    ScanControlPtr control);

// The quota behind a source when it is a bounded reader (null otherwise).
SharedPartitionQuota quota_of(const zephrin::block::BlockSource& source);

}  // namespace kld::engine
