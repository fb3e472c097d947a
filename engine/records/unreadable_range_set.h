// The byte ranges of one scan's source that could not be read, kept with the
// scan's working SourceSpec and shared with every reader of the scan. Ranges
// are disjoint and never touch (a new range absorbs its neighbours); at most
// 32,768 are kept, and the overflow flag tells that some were dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/poisoning_mutex.h"

namespace kld::engine {

class UnreadableRangeSet {
 public:
  static constexpr std::size_t MAX_RANGES = 32'768;

  // Records [start, start + length) of a source of `source_length` bytes;
  // an empty range, one whose end overflows or lies past the source, is
  // ignored.
  void insert(std::uint64_t start, std::uint64_t length, std::uint64_t source_length);

  // [start, end) pairs in ascending order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges() const;
  bool overflowed() const;

  // Runs `walk` under the lock over the ranges (start -> end) and the
  // overflow flag; false, without running it, when an earlier holder failed
  // while holding the lock.
  bool walk_locked(const std::function<void(const std::map<std::uint64_t, std::uint64_t>& ranges,
                                            bool overflowed)>& walk) const;

 private:
  mutable kld::base::PoisoningMutex lock_;
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end
  bool overflow_ = false;
};

}  // namespace kld::engine
