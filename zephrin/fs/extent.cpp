/*
 * Reduces an extent list to its sorted, disjoint cover in one pass that grows the last output
 * extent or starts a new one.
 */
#include "zephrin/fs/extent.h"

#include <algorithm>

namespace zephrin::fs {

std::vector<Extent> normalize_extents(std::vector<Extent> extents) {
  std::erase_if(extents, [](const Extent& e) { return e.length == 0; });
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::vector<Extent> out;
  out.reserve(extents.size());
  for (const Extent& e : extents) {
    if (!out.empty() && e.offset <= out.back().end_saturating()) {
      Extent& last = out.back();
      // The larger end wins because a contained extent ends earlier: {0, 10} followed by {2, 3}
      // must stay 10 long.
      const std::uint64_t end = std::max(last.end_saturating(), e.end_saturating());
      last.length = end - last.offset;
      continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace zephrin::fs
