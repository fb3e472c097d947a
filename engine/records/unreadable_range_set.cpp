/*
 * Keeps a map from start to end in which no two ranges overlap or touch. An insert widens the new
 * range over the stored ones it meets, erases those and stores the result as one entry. The
 * readers take the same lock, so they see no half-merged state.
 */
#include "engine/records/unreadable_range_set.h"

#include <algorithm>

#include "base/checked.h"

namespace kld::engine {

void UnreadableRangeSet::insert(std::uint64_t start, std::uint64_t length,
                                std::uint64_t source_length) {
  if (length == 0) return;
  const auto end_opt = kld::base::checked_add(start, length);
  if (!end_opt || *end_opt > source_length) return;
  std::uint64_t lo = start;
  std::uint64_t hi = *end_opt;
  auto guard = lock_.lock();
  if (guard.poisoned()) return;
  // The range starting at or before the new start, when it reaches it.
  auto it = ranges_.upper_bound(lo);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    // Ends are exclusive, so >= also joins a range that merely touches. With 0-10 and 20-30
    // stored, inserting 10-20 moves lo to 0 here, and the loop below moves hi to 30.
    if (before->second >= lo) {
      lo = before->first;
      hi = std::max(hi, before->second);
      ranges_.erase(before);
    }
  }
  // Every range starting inside the new one.
  for (it = ranges_.lower_bound(lo); it != ranges_.end() && it->first <= hi;) {
    hi = std::max(hi, it->second);
    it = ranges_.erase(it);
  }
  // Tested after the merge, because an absorbed range has freed a slot: a full set still takes a
  // range that joins a kept one. Nothing clears the flag once it is set.
  if (ranges_.size() < MAX_RANGES) {
    ranges_.emplace(lo, hi);
  } else {
    overflow_ = true;
  }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> UnreadableRangeSet::ranges() const {
  auto guard = lock_.lock();
  return {ranges_.begin(), ranges_.end()};
}

bool UnreadableRangeSet::overflowed() const {
  auto guard = lock_.lock();
  return overflow_;
}

bool UnreadableRangeSet::walk_locked(
    const std::function<void(const std::map<std::uint64_t, std::uint64_t>&, bool)>& walk) const {
  auto guard = lock_.lock();
  if (guard.poisoned()) return false;
  walk(ranges_, overflow_);
  return true;
}

}  // namespace kld::engine
