// One byte run of an object on its volume, and the list operations the
// readers share.
#pragma once

#include <cstdint>
#include <vector>

namespace zephrin::fs {

struct Extent {
  std::uint64_t offset = 0;  // volume byte offset
  std::uint64_t length = 0;

  // offset + length, saturating at the largest u64.
  std::uint64_t end_saturating() const {
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  }
  bool end_overflows() const { return length > UINT64_MAX - offset; }
  bool operator==(const Extent&) const = default;
};

// Counts of clusters by allocation state.
struct ClusterUsage {
  std::uint64_t free = 0;
  std::uint64_t allocated = 0;
  std::uint64_t unmapped = 0;
  bool operator==(const ClusterUsage&) const = default;
};

// Zero-length extents dropped, sorted by offset (stable), overlapping or
// touching extents merged (ends saturate).
std::vector<Extent> normalize_extents(std::vector<Extent> extents);

}  // namespace zephrin::fs
