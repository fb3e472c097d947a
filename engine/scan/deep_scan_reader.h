// The reader through which the deep scan's signature workers read one
// window of a volume. Every read honours the run control (an ended scope or
// a stopped control is "source unavailable"; a pause holds the reader in
// 80 ms sleeps outside a scope); the volume is read under one lock, so the
// workers' volume reads happen one at a time, while the copies are looked up
// and entered under a lock of their own that no volume read holds up. Reads
// longer than 65,535 bytes are kept, within the cache budget, and later
// reads inside them are served from the copy. The deep scan makes a new
// reader, with an empty cache, for every window. Copying a whole window
// costs as much as reading it, so a reader given a keep rule keeps, until
// validation starts, only the part of a read from where the rule says
// validation will read it again (a signature's header on), and after that
// every long read as above. The copies live in slabs the readers of one scan
// take from a shared pool and hand back, so a window reuses the memory the
// last one touched instead of faulting in fresh pages.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/handoff_mutex.h"
#include "base/poisoning_mutex.h"
#include "engine/sources/scan_control.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine {

// Reads up to this length are never cached.
inline constexpr std::uint64_t DEEP_CACHE_MIN_EXCLUSIVE = 65'535;
// The pool's slab size; a longer copy gets a slab of its own length.
inline constexpr std::uint64_t DEEP_CACHE_SLAB = 16ull << 20;

// A block of uninitialised bytes the copies are laid in, end to end.
struct DeepCacheSlab {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint64_t size = 0;
};

// The slabs the readers of one scan hand back to each other; it keeps at most
// `keep` bytes of them. Safe to share between threads.
class DeepCachePool {
 public:
  explicit DeepCachePool(std::uint64_t keep) : keep_(keep) {}
  // A kept slab of at least `n` bytes, else a new one of max(n, the slab size).
  DeepCacheSlab take(std::uint64_t n);
  void give_back(DeepCacheSlab slab);
  std::uint64_t kept_bytes() const;

 private:
  std::uint64_t keep_;
  mutable std::mutex mutex_;
  std::vector<DeepCacheSlab> free_;
  std::uint64_t kept_ = 0;
};

// Where in `bytes`, read at volume offset `position`, later reads will come
// back to: the offset in `bytes` from which to keep them, or none.
using DeepKeepRule = std::function<std::optional<std::uint64_t>(
    std::uint64_t position, std::span<const std::uint8_t> bytes)>;

class DeepScanReader final : public zephrin::block::ForwardingSource {
 public:
  // The deep scan's budget is twice its profile's window budget. Without a
  // pool the reader keeps slabs of its own.
  DeepScanReader(zephrin::block::SharedSource volume, ScanControlPtr control,
                 std::uint64_t cache_budget, std::shared_ptr<DeepCachePool> pool = nullptr,
                 DeepKeepRule keep_rule = {});
  ~DeepScanReader() override;
  DeepScanReader(const DeepScanReader&) = delete;
  DeepScanReader& operator=(const DeepScanReader&) = delete;

  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;
  // The bytes of one kept copy, which lives as long as the reader: what
  // validation reads again is then looked at where it is kept, not copied
  // once more. None while the scan may not go on.
  std::optional<std::span<const std::uint8_t>> held_at(std::uint64_t offset,
                                                       std::uint64_t len) const override;

  std::uint64_t cached_bytes() const;
  // From now on every read longer than 65,535 bytes is kept again.
  void start_validation() const { validating_.store(true, std::memory_order_relaxed); }

 private:
  struct Copy {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;
  };
  // At `position`: the kept bytes from there to the end of the copy holding
  // it (empty when none does), and where the next copy after it starts.
  struct CopyAt {
    std::span<const std::uint8_t> held;
    std::optional<std::uint64_t> next_start;
  };
  // Room for `n` bytes in the slabs within the budget, or null, counted as
  // cached; under the cache lock.
  std::uint8_t* reserve(std::uint64_t n) const;
  // Under the cache lock.
  CopyAt copy_at(std::uint64_t position) const;
  // Copies `bytes` (read at `position`) into `room` and enters them.
  void enter(std::uint64_t position, std::uint8_t* room, std::span<const std::uint8_t> bytes) const;

  ScanControlPtr control_;
  std::uint64_t budget_;
  std::shared_ptr<DeepCachePool> pool_;
  DeepKeepRule keep_rule_;
  mutable std::atomic<bool> validating_{false};
  // Held across every volume read, handed from worker to worker for every
  // part they read.
  mutable kld::base::BasicPoisoningMutex<kld::base::HandoffMutex> read_lock_;
  // Guards what follows; never held across a volume read, so looking up and
  // entering copies does not wait for one. Taken after read_lock_, never
  // before it.
  mutable kld::base::PoisoningMutex cache_lock_;
  // Source offset -> the bytes read there. A copy is filled before it is
  // entered and never changes after, so it is read outside the lock.
  mutable std::map<std::uint64_t, Copy> cache_;
  mutable std::vector<DeepCacheSlab> slabs_;
  mutable std::uint64_t slab_used_ = 0;  // of slabs_.back()
  mutable std::uint64_t cached_ = 0;
};

}  // namespace kld::engine
