// The header search: the regions are cut into large overlapping chunks, each
// chunk is split among signature workers that read and scan their parts in
// parallel (or, once the source has failed a read, scan the chunk the caller's
// thread read with retries), and the hits come back in source order.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zephrin/block/cancel_hook.h"
#include "zephrin/carve/carve_error.h"
#include "zephrin/carve/carver.h"
#include "zephrin/carve/chunk_reader.h"
#include "zephrin/fs/extent.h"

namespace zephrin::carve {

using zephrin::fs::Extent;

// A signature header at an absolute source offset.
struct CarveHit {
  std::uint64_t offset = 0;
  std::uint32_t signature = 0;  // index in the carver's index
  auto operator<=>(const CarveHit&) const = default;
};

struct CarveProgress {
  std::uint64_t bytes_searched = 0;
  std::uint64_t eligible = 0;
  std::uint64_t hits = 0;
  std::uint64_t processed = 0;
  std::uint64_t candidates = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint8_t phase = 0;  // 0 header search, 1 assembly
  bool operator==(const CarveProgress&) const = default;
};

using ProgressFn = std::function<void(const CarveProgress&)>;

// Chunks below this size go to one worker.
inline constexpr std::uint64_t SPLIT_THRESHOLD = 65'536;

inline constexpr const char* WORKER_STOPPED = "Signature worker stopped";

struct HeaderSearch {
  std::vector<CarveHit> hits;  // sorted by (offset, signature)
  std::uint64_t bytes_searched = 0;
  // The hit limit ended the search, or dropped hits of the last chunk: the
  // regions were not searched to their end.
  bool hit_limit_reached = false;
};

// Signature workers for a caller that runs many header searches in a row (a
// deep scan, window by window): set as the carvers' header_workers, their
// threads and the part buffers they have faulted in are started once, not
// for every search. A search whose worker count differs starts its own.
// `worker_count` as Carver::worker_count.
std::shared_ptr<HeaderWorkers> make_header_workers(std::uint64_t worker_count);
// Ends the workers' threads once the searches that use them have ended; a
// later search starts its own.
void stop_header_workers(HeaderWorkers& workers);

// `progress` receives phase-0 records; unreadable ranges are appended to
// `unreadable`. A cancel request is honoured before each chunk and after each
// chunk's hits are collected, and after a failed read (its error is then
// dropped).
CarveResult<HeaderSearch> search_headers(const Carver& carver, std::span<const Extent> regions,
                                         const ProgressFn& progress,
                                         const zephrin::block::CancelHook* cancel,
                                         UnreadableList& unreadable);

// The hits of one job: positions [start, end) of the buffer, whose first byte
// sits at `base` on the source. Patterns must lie inside the buffer.
std::vector<CarveHit> scan_job(const SignatureIndex& index, std::span<const std::uint8_t> buffer,
                               std::uint64_t base, std::uint64_t start, std::uint64_t end,
                               std::uint64_t search_step);

// The position in `buffer` of the first hit scan_job would give over the
// whole buffer, or none; stops at it.
std::optional<std::uint64_t> first_hit(const SignatureIndex& index,
                                       std::span<const std::uint8_t> buffer, std::uint64_t base,
                                       std::uint64_t search_step);

}  // namespace zephrin::carve
