// The reader through which the deep scan's signature workers read one
// window of a volume. Every read honours the run control (an ended scope or
// a stopped control is "source unavailable"; a pause holds the reader in
// 80 ms sleeps outside a scope); the volume is read under one lock, so the
// workers' volume reads happen one at a time; reads longer than 65,535 bytes
// are kept, within the cache budget, and later reads inside them are served
// from the copy. The deep scan makes a new reader, with an empty cache, for
// every window.
#pragma once

#include <map>
#include <vector>

#include "base/poisoning_mutex.h"
#include "engine/scan/forwarding_source.h"
#include "engine/sources/scan_control.h"

namespace kld::engine {

// Reads up to this length are never cached.
inline constexpr std::uint64_t DEEP_CACHE_MIN_EXCLUSIVE = 65'535;

class DeepScanReader final : public ForwardingSource {
 public:
  // The deep scan's budget is twice its profile's window budget.
  DeepScanReader(zephrin::block::SharedSource volume, ScanControlPtr control,
                 std::uint64_t cache_budget);

  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

  std::uint64_t cached_bytes() const;

 private:
  ScanControlPtr control_;
  std::uint64_t budget_;
  mutable kld::base::PoisoningMutex lock_;
  // Source offset -> the bytes read there.
  mutable std::map<std::uint64_t, std::vector<std::uint8_t>> cache_;
  mutable std::uint64_t cached_ = 0;
};

}  // namespace kld::engine
