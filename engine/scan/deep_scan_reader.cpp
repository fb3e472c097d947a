#include "engine/scan/deep_scan_reader.h"

#include <algorithm>
#include <cstring>

#include "base/checked.h"
#include "engine/sources/continue_check.h"

namespace kld::engine {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

DeepScanReader::DeepScanReader(zephrin::block::SharedSource volume, ScanControlPtr control,
                               std::uint64_t cache_budget)
    : ForwardingSource(std::move(volume)), control_(std::move(control)), budget_(cache_budget) {}

std::uint64_t DeepScanReader::cached_bytes() const {
  auto guard = lock_.lock();
  return cached_;
}

BlockResult<std::uint64_t> DeepScanReader::read_at(std::uint64_t offset,
                                                   std::span<std::uint8_t> buf) const {
  const std::uint64_t wanted = buf.size();
  std::uint64_t done = 0;
  while (done < wanted) {
    if (!scan_may_continue(*control_)) return std::unexpected(BlockError::unavailable());
    const auto position = kld::base::checked_add(offset, done);
    if (!position) return std::unexpected(BlockError::integer_overflow());
    const std::uint64_t still = wanted - done;
    auto guard = lock_.lock();
    if (guard.poisoned()) return std::unexpected(BlockError::unavailable());

    // The copy starting at or before the position, when it reaches past it.
    auto next = cache_.upper_bound(*position);
    if (next != cache_.begin()) {
      const auto& [start, bytes] = *std::prev(next);
      if (*position - start < bytes.size()) {
        const std::uint64_t from = *position - start;
        const std::uint64_t n = std::min<std::uint64_t>(bytes.size() - from, still);
        std::memcpy(buf.data() + done, bytes.data() + from, n);
        done += n;
        continue;
      }
    }
    // Read up to the next copy.
    std::uint64_t piece = still;
    if (next != cache_.end()) piece = std::min(piece, next->first - *position);
    if (piece == 0) return std::unexpected(BlockError::unavailable());
    auto got = inner().read_at(*position, buf.subspan(done, piece));
    if (!got) return std::unexpected(got.error());
    const std::uint64_t n = *got;
    if (n > piece) return std::unexpected(BlockError::integer_overflow());
    const std::uint64_t free_budget = budget_ > cached_ ? budget_ - cached_ : 0;
    if (n > DEEP_CACHE_MIN_EXCLUSIVE && free_budget >= n) {
      const auto first = buf.begin() + static_cast<std::ptrdiff_t>(done);
      std::vector<std::uint8_t> copy(first, first + static_cast<std::ptrdiff_t>(n));
      auto [it, fresh] = cache_.try_emplace(*position);
      if (!fresh) cached_ -= it->second.size();
      it->second = std::move(copy);
      cached_ += n;
    }
    done += n;
    if (n < piece) return done;
  }
  return done;
}

}  // namespace kld::engine
