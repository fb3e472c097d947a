// The reader through which the engine reads a source that interactive work
// may need at the same time: scans, session reconnects and lane operations.
// It wraps a source and binds it to one run control.
//
// A read by the thread whose interactive run owns the control's lane goes
// straight to the source, charging each chunk to the thread's scope. Any
// other read waits while the lane is busy or the control is paused, then
// reads one chunk of at most 1 MiB at a time holding the control's lane lock,
// so an interactive run can take the lane between two chunks. Each chunk is
// held against the control (cancel, stop) and the thread's scope, registers
// the thread so that a cancel breaks a blocked read, may be recorded in the
// scan's unreadable ranges and, for background reads, counted on the control,
// whose stop flag the 16th failed counted read in a row raises.
#pragma once

#include <memory>

#include "engine/records/unreadable_range_set.h"
#include "engine/sources/scan_control.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine {

inline constexpr std::uint64_t LANE_CHUNK = 1'048'576;

class LaneAwareReader final : public zephrin::block::ForwardingSource {
 public:
  // `ranges` may be null (nothing is recorded); `count_reads` counts
  // background reads on the control's read counters.
  LaneAwareReader(zephrin::block::SharedSource inner, ScanControlPtr control,
                  std::shared_ptr<UnreadableRangeSet> ranges, bool count_reads);

  // Fewer bytes than asked only when the source answered a short chunk.
  // Every refusal of this reader (cancel, stop, ended scope, refused charge,
  // poisoned lane) is "source unavailable"; an offset that overflows or a
  // source answering more than asked is "integer overflow"; the source's own
  // errors pass unchanged.
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

 private:
  ScanControlPtr control_;
  std::shared_ptr<UnreadableRangeSet> ranges_;
  bool count_reads_;
};

}  // namespace kld::engine
