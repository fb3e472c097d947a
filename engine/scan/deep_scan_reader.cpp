/*
 * Serves reads of a volume and holds copies of bytes likely to be read again. A read is filled
 * piece by piece, from a held copy or else from the volume, and a keep rule or the validation
 * state decides what is kept. Copies lie in slabs taken from a pool that outlasts the reader,
 * which returns them when destroyed. One lock admits a single volume read at a time, another
 * guards the copies and their accounting; where both are needed, the read lock is taken first.
 */
#include "engine/scan/deep_scan_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/checked.h"
#include "engine/sources/continue_check.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

DeepCacheSlab DeepCachePool::take(std::uint64_t n) {
  {
    std::lock_guard guard(mutex_);
    // Best fit: with free slabs of 4, 8 and 16 units, a request for 6 takes the 8 and leaves the
    // 16 for a larger one.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->size >= n && (best == free_.end() || it->size < best->size)) best = it;
    }
    if (best != free_.end()) {
      DeepCacheSlab slab = std::move(*best);
      free_.erase(best);
      kept_ -= slab.size;
      return slab;
    }
  }
  const std::uint64_t size = std::max(n, DEEP_CACHE_SLAB);
  DeepCacheSlab slab;
  // No zeroing: every byte handed out is written before it is read. A
  // failed allocation only means the read is not kept.
  if (size <= SIZE_MAX) slab.bytes.reset(new (std::nothrow) std::uint8_t[size]);
  // The size is set only along with the memory, so a failed allocation returns an empty slab that
  // callers recognise by its null bytes.
  if (slab.bytes) slab.size = size;
  return slab;
}

void DeepCachePool::give_back(DeepCacheSlab slab) {
  if (!slab.bytes) return;
  std::lock_guard guard(mutex_);
  // The inner minimum keeps the subtraction from wrapping. With 100 to keep and 80 kept, a slab of
  // 30 exceeds the remaining 20 and is freed; with a limit of 0 every slab is.
  if (slab.size > keep_ - std::min(keep_, kept_)) return;  // freed here
  kept_ += slab.size;
  free_.push_back(std::move(slab));
}

std::uint64_t DeepCachePool::kept_bytes() const {
  std::lock_guard guard(mutex_);
  return kept_;
}

// Without a pool the reader gets one that keeps nothing. Without a keep rule it keeps whole reads
// from the start, as it otherwise does only during validation.
DeepScanReader::DeepScanReader(zephrin::block::SharedSource volume, ScanControlPtr control,
                               std::uint64_t cache_budget, std::shared_ptr<DeepCachePool> pool,
                               DeepKeepRule keep_rule)
    : ForwardingSource(std::move(volume)),
      control_(std::move(control)),
      budget_(cache_budget),
      pool_(pool ? std::move(pool) : std::make_shared<DeepCachePool>(0)),
      keep_rule_(std::move(keep_rule)) {}

// Held copies point into these slabs, so a span from held_at must not be used after the reader is
// gone.
DeepScanReader::~DeepScanReader() {
  for (auto& slab : slabs_) pool_->give_back(std::move(slab));
}

std::uint64_t DeepScanReader::cached_bytes() const {
  auto guard = cache_lock_.lock();
  return cached_;
}

// The caller holds the cache lock. Null means the bytes are not kept, which never fails the read
// itself.
std::uint8_t* DeepScanReader::reserve(std::uint64_t n) const {
  const std::uint64_t free_budget = budget_ > cached_ ? budget_ - cached_ : 0;
  if (n <= DEEP_CACHE_MIN_EXCLUSIVE || free_budget < n) return nullptr;
  // A copy is never split across slabs: if the last one has too little left, a new one is opened
  // and the remainder stays unused.
  if (slabs_.empty() || slabs_.back().size - slab_used_ < n) {
    DeepCacheSlab slab = pool_->take(n);
    if (!slab.bytes) return nullptr;
    slabs_.push_back(std::move(slab));
    slab_used_ = 0;
  }
  std::uint8_t* at = slabs_.back().bytes.get() + slab_used_;
  slab_used_ += n;
  cached_ += n;
  return at;
}

void DeepScanReader::enter(std::uint64_t position, std::uint8_t* room,
                           std::span<const std::uint8_t> bytes) const {
  // Needs no lock, because the room was reserved for this caller and no other thread can find it
  // until it is in the map.
  std::memcpy(room, bytes.data(), bytes.size());
  auto guard = cache_lock_.lock();
  // A copy entered meanwhile at the same offset stays: one being read
  // outside the lock must not change.
  if (!cache_.try_emplace(position, Copy{room, bytes.size()}).second) cached_ -= bytes.size();
}

DeepScanReader::CopyAt DeepScanReader::copy_at(std::uint64_t position) const {
  CopyAt at;
  // With copies of 50 bytes at 100 and 200, position 120 yields the 30 bytes held from there,
  // while position 160 yields none and 200 as the next start.
  const auto next = cache_.upper_bound(position);
  if (next != cache_.end()) at.next_start = next->first;
  if (next != cache_.begin()) {
    const auto& [start, copy] = *std::prev(next);
    if (position - start < copy.size)
      at.held = std::span<const std::uint8_t>(copy.bytes, copy.size).subspan(position - start);
  }
  return at;
}

std::optional<std::span<const std::uint8_t>> DeepScanReader::held_at(std::uint64_t offset,
                                                                     std::uint64_t len) const {
  if (len == 0 || !scan_may_continue(*control_)) return std::nullopt;
  auto guard = cache_lock_.lock();
  if (guard.poisoned()) return std::nullopt;
  const auto held = copy_at(offset).held;
  // The range must lie within one copy; two adjoining copies are not joined. The span stays valid
  // after the lock is released because copies are neither moved nor removed while the reader
  // lives.
  if (held.size() < len) return std::nullopt;
  return held.first(len);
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
    // A copy that holds the position, looked up before the volume lock and
    // again under it: another thread may have read the bytes meanwhile.
    const std::uint8_t* from = nullptr;
    std::uint64_t n = 0;
    std::uint64_t piece = still;
    const auto look_up = [&]() -> bool {
      auto guard = cache_lock_.lock();
      if (guard.poisoned()) return false;
      const CopyAt at = copy_at(*position);
      if (!at.held.empty()) {
        from = at.held.data();
        n = std::min<std::uint64_t>(at.held.size(), still);
      } else if (at.next_start) {
        // Read up to the next copy.
        piece = std::min(still, *at.next_start - *position);
      }
      return true;
    };
    if (!look_up()) return std::unexpected(BlockError::unavailable());
    std::uint8_t* keep = nullptr;  // room for what is read now
    if (from == nullptr) {
      auto reading = read_lock_.lock();
      if (reading.poisoned() || !look_up()) return std::unexpected(BlockError::unavailable());
      if (from == nullptr) {
        if (piece == 0) return std::unexpected(BlockError::unavailable());
        auto got = inner().read_at(*position, buf.subspan(done, piece));
        if (!got) return std::unexpected(got.error());
        n = *got;
        // Checked before the count is used as a length, as a larger one would reach past the part
        // of the buffer that was read into.
        if (n > piece) return std::unexpected(BlockError::integer_overflow());
        if (!keep_rule_ || validating_.load(std::memory_order_relaxed)) {
          auto guard = cache_lock_.lock();
          if (!guard.poisoned()) keep = reserve(n);
        }
      }
    }
    // Copies are filled and read outside the locks, so one worker's copy
    // overlaps the next worker's volume read.
    if (from != nullptr) {
      std::memcpy(buf.data() + done, from, n);
      done += n;
      continue;
    }
    const std::span<const std::uint8_t> got(buf.data() + done, n);
    if (keep != nullptr) {
      enter(*position, keep, got);
    } else if (keep_rule_ && n > DEEP_CACHE_MIN_EXCLUSIVE &&
               !validating_.load(std::memory_order_relaxed)) {
      // The rule runs after the read lock is released, so scanning for a hit does not hold up
      // other reads. For 4096 bytes with a hit at 1000, the 3096 bytes from the hit on are kept
      // under the position plus 1000.
      if (const auto at = keep_rule_(*position, got); at && *at < n) {
        std::uint8_t* room = nullptr;
        {
          auto guard = cache_lock_.lock();
          if (!guard.poisoned()) room = reserve(n - *at);
        }
        if (room != nullptr) enter(*position + *at, room, got.subspan(*at));
      }
    }
    done += n;
    // Fewer bytes than asked for means the volume gave no more, so the count so far is returned. A
    // piece cut off at the next copy is read in full and the loop goes on with that copy.
    if (n < piece) return done;
  }
  return done;
}

}  // namespace kld::engine
