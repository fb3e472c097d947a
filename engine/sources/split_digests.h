// The sampled digests of a Split RAW set's segments. The samples are read in
// segment order on the calling thread (the one registered with the run
// control, so a cancel still breaks a blocked read); hashing them is pure
// CPU and runs on a few workers fed through a bounded number of sample
// buffers. Every worker is joined before the digests are returned.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "engine/source_records/source_identity.h"
#include "engine/sources/backing_error.h"
#include "engine/sources/held_path.h"
#include "zephrin/block/raw.h"

namespace kld::engine {

// Workers at most, and sample buffers per worker.
inline constexpr unsigned SPLIT_DIGEST_WORKERS = 3;
inline constexpr unsigned SPLIT_DIGEST_BUFFERS_PER_WORKER = 2;

// compute_sampled_sha256 of each segment, in order; the first read error or
// cancel ends it. `workers` 0 hashes on the calling thread.
BackingResult<std::vector<Digest32>> compute_segment_digests(
    std::span<const std::shared_ptr<const zephrin::block::RawSource>> segments,
    const CancelHook* cancel, unsigned workers = SPLIT_DIGEST_WORKERS);

}  // namespace kld::engine
