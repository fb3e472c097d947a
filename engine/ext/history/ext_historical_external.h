// The historical mapping of a slot whose blocks are reached through extent
// or indirect nodes: every node must be a copy logged in the inode's own
// transaction (a missing one is never read from the volume), the tree is
// checked strictly, i_blocks must count exactly data plus nodes, and every
// node visited is kept with its copy evidence. Then the other inodes the
// same transaction shows linked are held against the blocks it claims.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/history/ext_historical_inline.h"
#include "engine/ext/journal/ext_journal_ring.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_owner_index.h"

namespace kld::engine::ext {

// Budgets of one walk and of all walks of one historical file mapping.
inline constexpr std::uint64_t WALK_STEPS_MAX = 524'288;
inline constexpr std::uint64_t AGGREGATE_STEPS_MAX = 4'194'304;
inline constexpr std::size_t WALK_NODES_MAX = 512;
inline constexpr std::uint64_t AGGREGATE_NODE_VISITS_MAX = 8192;
inline constexpr std::uint64_t AGGREGATE_CLAIMS_MAX = 2'097'152;
inline constexpr std::size_t WALK_RUNS_MAX = 8192;

struct HistoricalAggregates {
  std::uint64_t steps = 0;
  std::uint64_t node_visits = 0;
  std::uint64_t claimed_blocks = 0;
};

enum class ExtCopyCheckStatus : std::uint8_t {
  InvalidAddress,
  MissingSameTransactionCopy,
  InvalidCopy,
  CopyChecked
};
std::string_view ext_copy_check_status_text(ExtCopyCheckStatus s);

struct ExtCopyOwner {
  std::optional<std::uint32_t> inode;
  ExtOwnerRole role = ExtOwnerRole::FixedMetadata;
};

// One mapping node and its same-transaction copy.
struct CopyCheck {
  std::string target_fs_block;
  std::optional<std::string> target_volume_offset;
  std::optional<std::string> target_source_offset;
  std::optional<std::uint32_t> journal_copy_block;
  std::optional<std::string> journal_copy_source_offset;
  std::optional<std::string> tag_checksum;
  ExtMappingMethod method = ExtMappingMethod::LegacyBlockMap;
  std::uint16_t depth = 0;
  std::string logical_offset;
  std::string logical_span_bytes;
  ExtChecksumState checksum = ExtChecksumState::Unverified;
  ExtCopyCheckStatus status = ExtCopyCheckStatus::InvalidAddress;
  std::optional<std::string> reason;
  std::optional<ExtAllocationState> current_allocation;
  std::vector<ExtCopyOwner> current_owners;
  std::vector<std::uint32_t> competing_historical_inodes;
};

struct HistoricalWalk {
  bool complete = false;
  std::uint64_t accounted_i_blocks_bytes = 0;
  std::vector<HistoricalRun> runs;  // emptied on a refusal
  std::vector<CopyCheck> nodes;     // kept on a refusal, the failing node included
  std::optional<std::string> reason;
  std::map<std::uint64_t, std::uint64_t> claims;  // first block -> end block
  std::uint64_t recorded_i_blocks_bytes = 0;
  ExtMappingMethod method = ExtMappingMethod::LegacyBlockMap;
};

using CopyIndex = std::map<std::uint64_t, const ExtJournalCopy*>;

// Refusals answer a walk with `complete` false and the reason; anything else
// (budgets, the stop, a block outside the volume) is the error.
ExtResult<HistoricalWalk> map_historical_external(const ExtSuperblock& sb, const JournalRing& ring,
                                                  std::span<const BlockRange> reserved,
                                                  const CopyIndex& copies,
                                                  std::span<const std::uint8_t> slot,
                                                  std::uint32_t inode, std::string_view kind,
                                                  std::uint64_t size, const StopCheck& stop,
                                                  HistoricalAggregates& aggregates);

// A physical range a historical walk may name.
ExtResult<void> check_historical_physical_range(const ExtSuperblock& sb, const JournalRing& ring,
                                                std::span<const BlockRange> reserved,
                                                std::uint64_t first, std::uint64_t n);

inline constexpr std::string_view STRUCTURAL_COVERAGE_NOTE =
    "Same-transaction copy evidence only. Structural coverage is not historical allocation, "
    "ownership or original bytes. Missing copies are never read from target storage.";

struct StructuralCoverage {
  bool structural_coverage_complete = false;
  std::string recorded_i_blocks_bytes;
  std::optional<std::string> accounted_i_blocks_bytes;
  std::vector<CopyCheck> nodes;
  std::vector<std::uint32_t> competing_historical_inodes;
  std::uint32_t incomplete_coobserved_owners = 0;
  bool historical_ownership_proven = false;
  std::string_view note = STRUCTURAL_COVERAGE_NOTE;
};

struct HistoricalMappingInputs {
  const ExtSuperblock& sb;
  std::span<const ExtGroupDescriptor> descriptors;
  const JournalRing& ring;
  std::span<const BlockRange> reserved;
  std::span<const ExtInodeVersion> versions;  // all inode versions
  const StopCheck& stop;
};

// What the external mode answers for one version: the mapping, or its refusal.
struct ExternalMappingOutcome {
  std::optional<ExtError> refusal;
  HistoricalMapping mapping;
};

// The selected version's external walk and its co-observed owners; sets
// `evidence` and appends blockers unless it fails hard.
ExtResult<ExternalMappingOutcome> check_historical_mapping(
    const HistoricalMappingInputs& in, const ExtJournalTransaction& t, const ExtInodeVersion& v,
    std::span<const std::uint8_t> slot, std::uint64_t size, HistoricalAggregates& aggregates,
    std::vector<std::string>& blockers, std::optional<StructuralCoverage>& evidence);

// Canonical JSON, one encoder for both sinks.
void write_json(JsonOut& o, const CopyCheck& c);
void write_json(JsonOut& o, const StructuralCoverage& s);
void write_json(JsonOut& o, ExtCopyCheckStatus s);

}  // namespace kld::engine::ext
