// The lost-partition search of a single-file RAW image: proves the image is
// the registered one and locks it against writers, lists its partition
// tables, evaluates every listed partition and, by depth, the boot sectors
// met at aligned positions or at every sector, and reports scored,
// related candidates. It never writes, mounts or changes a table; limits and
// stops end it early with a reason instead of failing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/source_records/source_spec.h"
#include "engine/sources/lost_partition_quota.h"
#include "engine/sources/partition_evaluation.h"
#include "engine/sources/partition_tables.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/scan_control.h"

namespace kld::engine {

enum class SearchDepth : std::uint8_t { Table = 0, Aligned = 1, Thorough = 2 };
// "table", "aligned", "thorough".
std::optional<SearchDepth> parse_search_depth(std::string_view text);

inline constexpr std::uint64_t ALIGNED_STRIDE = 1'048'576;
inline constexpr std::uint64_t MAX_SEARCH_READ_BUDGET = 2'147'483'648;
inline constexpr std::uint64_t MAX_SEARCH_CANDIDATES = 2048;
inline constexpr std::uint64_t MAX_SEARCH_HITS = 8192;
inline constexpr std::uint64_t MAX_SEARCH_SECONDS = 180;

inline constexpr std::string_view INVALID_DISCOVERY_LIMITS =
    "Invalid partition discovery limits or scope";
inline constexpr std::string_view UNSUPPORTED_DISCOVERY_GEOMETRY =
    "Unsupported partition discovery sector geometry";
inline constexpr std::string_view DISCOVERY_PRECONDITION =
    "Lost partition discovery requires a single-file RAW parent and exact disk reservation";
inline constexpr std::string_view DISCOVERY_PATH_CHANGED =
    "Virtual partition backing path or disk reservation changed";
inline constexpr std::string_view RAW_PARENT_STAMP_CHANGED = "RAW parent stamp changed";
inline constexpr std::string_view RAW_PARENT_FINGERPRINT_CHANGED = "RAW parent fingerprint changed";
inline constexpr std::string_view RAW_PARENT_TOPOLOGY_CHANGED = "RAW parent topology changed";

struct PartitionSearchRequest {
  std::optional<std::uint64_t> end;
  std::uint64_t start = 0;
  std::uint64_t read_budget = 536'870'912;
  std::uint64_t max_candidates = 512;
  std::uint64_t max_hits = 4096;
  std::uint64_t time_limit = 60;
  SearchDepth depth = SearchDepth::Table;
};

struct PartitionSearchReport {
  std::vector<std::string> diagnostics;
  std::vector<PartitionTableEntry> tables;
  std::vector<PartitionCandidate> candidates;
  std::uint64_t scope_start = 0;
  std::uint64_t scope_end = 0;
  std::uint64_t stride = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t examined_sectors = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t hits = 0;
  bool table_complete = false;
  DeepStopReason stop = DeepStopReason::CompleteScope;
};

// The locked parent as a shared source: every holder of it (the outcome, a
// selection, an opened virtual partition) keeps the lock and its watch.
class LockedParentReader final : public zephrin::block::BlockSource {
 public:
  explicit LockedParentReader(LockedRawImage locked) : locked_(std::move(locked)) {}
  kld::base::Uuid id() const override { return locked_.reader->id(); }
  std::uint64_t len() const override { return locked_.reader->len(); }
  const zephrin::block::BlockGeometry& geometry() const override {
    return locked_.reader->geometry();
  }
  std::string description() const override { return locked_.reader->description(); }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    return locked_.reader->read_at(offset, buf);
  }
  const LockedRawImage& locked() const { return locked_; }

 private:
  LockedRawImage locked_;
};

struct PartitionSearchOutcome {
  SourceSpec spec;
  PartitionSearchReport report;
  SourceFingerprint parent_fingerprint;
  // Holds the lock on the image for as long as the outcome (or a source
  // opened from it) lives.
  std::shared_ptr<const LockedParentReader> parent_reader;
  RawUsnIdentity backing;
};

// The geometries a search accepts: logical 512..4096, a power of two; a
// physical size from the logical size to 4096; an alignment up to 65536.
bool valid_search_geometry(const zephrin::block::BlockGeometry& geometry);

std::expected<PartitionSearchReport, std::string> discover_lost_partitions(
    const zephrin::block::SharedSource& source, const PartitionSearchRequest& request,
    const ScanControlPtr& control);

std::expected<PartitionSearchOutcome, std::string> search_lost_partitions(
    const SourceSpec& spec, const zephrin::block::BlockGeometry& geometry, const DiskSet& reserved,
    const PartitionSearchRequest& request, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// The path with its links resolved, as the system names the file; the
// system's text when it cannot be resolved.
std::expected<std::string, std::string> canonical_file_path(const std::string& path);

// The bookkeeping after the scan, over a sorted list: table relations,
// overlaps and scores.
void finish_candidates(std::vector<PartitionCandidate>& candidates,
                       const std::vector<PartitionTableEntry>& tables);
void sort_partition_candidates(std::vector<PartitionCandidate>& candidates);

}  // namespace kld::engine
