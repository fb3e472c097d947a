// The configured carving engine over one block source. It is also the
// candidate source of carved candidates: they are reopened by re-reading the
// header at their offset and validating it again.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "zephrin/block/block_source.h"
#include "zephrin/carve/signature_index.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/health/verdict.h"

namespace zephrin::carve {

using zephrin::fs::RecoveryCandidate;

class HeaderWorkers;  // scanner.h

inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 8'388'608;
inline constexpr std::uint64_t DEFAULT_SEARCH_STEP = 512;
inline constexpr std::uint64_t DEFAULT_HIT_LIMIT = 1'000'000;
inline constexpr std::uint64_t DEFAULT_CONTENT_READ_LIMIT = 8'388'608;
inline constexpr std::uint64_t DEFAULT_ZERO_SAMPLE_COUNT = 8;

// Settings may be overwritten by the caller; the search holds them to these
// ceilings so a setting can neither start thousands of threads nor size a
// chunk buffer beyond reason.
inline constexpr std::uint64_t MAX_WORKER_COUNT = 64;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 67'108'864;
// The automatic worker count: the processors, at most 16, 2 when unknown.
inline constexpr std::uint64_t AUTO_WORKER_CAP = 16;

// Settings are fixed for the length of a run; copy the carver to change them.
class Carver final : public zephrin::fs::CandidateSource {
 public:
  kld::base::Uuid source_id;
  zephrin::block::SharedSource source;
  zephrin::fs::SharedFileSystem filesystem_view;
  SharedSignatureIndex signatures;
  std::uint64_t chunk_size = DEFAULT_CHUNK_SIZE;
  std::uint64_t search_step = DEFAULT_SEARCH_STEP;  // 0 or 1: every byte
  std::uint64_t worker_count = 0;                   // 0: automatic
  // Workers kept from one header search to the next (make_header_workers);
  // without them each search starts and ends threads of its own.
  std::shared_ptr<HeaderWorkers> header_workers;
  std::uint64_t hit_limit = DEFAULT_HIT_LIMIT;
  std::uint64_t min_object_size = 0;
  std::uint64_t content_read_limit = DEFAULT_CONTENT_READ_LIMIT;
  std::uint64_t zero_sample_count = DEFAULT_ZERO_SAMPLE_COUNT;
  bool carve_whole_source = false;
  bool validate_content = true;
  zephrin::health::HealthPolicy health_policy;
  zephrin::fs::FileSystemKind filesystem_kind = zephrin::fs::FileSystemKind::Unknown;
  zephrin::fs::StorageEvidence storage;

  // CandidateSource
  zephrin::fs::SharedFileSystem filesystem() const override { return filesystem_view; }
  zephrin::fs::FsResult<zephrin::fs::RefreshedCandidate> refresh(
      const RecoveryCandidate& candidate) const override;
  zephrin::fs::BoxedCandidateIterator candidates() const override;
  zephrin::fs::FsResult<RecoveryCandidate> candidate(
      const zephrin::fs::FileSystemObjectId& id) const override;
  zephrin::fs::FsResult<zephrin::fs::FileSystemObjectId> parse_reference(
      std::string_view text) const override;
  zephrin::fs::FsResult<std::vector<zephrin::fs::Extent>> extents(
      const RecoveryCandidate& candidate) const override;

 protected:
  zephrin::fs::FsResult<zephrin::fs::BoxedStream> open(
      const RecoveryCandidate& candidate) const override;
};

using SharedCarver = std::shared_ptr<const Carver>;

// Defaults, the source's id read once, and the index over all 34 built-in
// signatures.
std::shared_ptr<Carver> new_carver(zephrin::block::SharedSource source,
                                   zephrin::fs::SharedFileSystem filesystem,
                                   zephrin::fs::FileSystemKind kind,
                                   zephrin::fs::StorageEvidence storage);

// A copy of the carver whose index is the given one; runs that hold the old
// index keep it until they end.
std::shared_ptr<Carver> carver_with_signatures(const Carver& carver, SharedSignatureIndex index);

// The processors this process may run on; 0 when unknown.
std::uint64_t processor_count();

// The worker threads of a search: the setting (at most 64), or automatic.
std::uint64_t effective_worker_count(std::uint64_t worker_count);

// The region bytes per search chunk: at least overlap + 4 KiB, at most
// 64 MiB (or overlap + 4 KiB when that is larger).
std::uint64_t effective_chunk_size(std::uint64_t chunk_size, std::uint64_t overlap);

}  // namespace zephrin::carve
