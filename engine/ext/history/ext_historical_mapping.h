// The historical mapping of one selected inode: each of its retained journal
// versions proved again from its own transaction, mapped to volume runs
// (inside the inode, or through nodes logged in that same transaction),
// held against the revokes and the other files the transaction shows, and
// given the blockers that keep a preview or recovery from trusting it.
// Nothing is read: every input is already in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/history/ext_historical_external.h"
#include "engine/ext/history/ext_historical_inline.h"
#include "engine/ext/history/ext_historical_slot.h"
#include "engine/ext/journal/ext_journal_ring.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_owner_index.h"

namespace kld::engine::ext {

// Budgets of one call.
inline constexpr std::size_t MAPPED_VERSIONS_MAX = 512;
inline constexpr std::uint64_t REVOKE_OBSERVATIONS_MAX = 8192;
inline constexpr std::uint64_t MAPPED_BLOCKS_MAX = 524'288;
inline constexpr std::uint64_t INLINE_OWNER_BLOCKS_MAX = 1'048'576;

enum class MappedVersionStatus : std::uint8_t { InlineComplete, ExternalComplete, Unavailable };
std::string_view mapped_version_status_text(MappedVersionStatus s);

enum class RevokeRole : std::uint8_t { InodeTable, DirectoryBlock, DataBlock, MappingNode };
std::string_view revoke_role_text(RevokeRole r);

struct RevokeObservation {
  std::uint32_t sequence = 0;
  std::uint32_t sequence_distance = 0;
  RevokeRole role = RevokeRole::InodeTable;
  std::string target_fs_block;
  std::uint32_t revoke_journal_block = 0;
  std::string revoke_source_offset;
  std::optional<std::string> logical_offset;  // DataBlock only
  std::optional<std::string> length;
};

// Why a journal version's bytes may not be read (digest gate) or salvaged.
enum class ExtMappingBlocker : std::uint8_t {
  CurrentCensusIncomplete,
  MappingUnavailable,
  CurrentInodeNotFreeDeleted,
  GenerationConflict,
  HistoricalSlotIssue,
  GeometryContradiction,
  MetadataRevoke,
  ExternalNodeUnsafe,
  HistoricalOwnerAlias,
  MetadataChecksumMissing,
  HistoricalGeometryIncomplete,
  AlternativeLayout,
  IncompleteCoobservedOwners,
  MissingChecksummedLinkedName,
  HistoricalTransactionIssue,
  RejectedJournalChain,
  IncompleteHistoricalVariants,
};
std::string_view ext_mapping_blocker_text(ExtMappingBlocker b);

inline constexpr std::string_view CONTENT_OBSERVATION_NOTE =
    "Mapping gate only; individual ranges must be free, unclaimed and not revoked. No content or "
    "historical identity proof.";

// A mapped version's content identifier and its two read gates.
struct ExtContentObservation {
  std::string observation_id;
  bool digest_mapping_gate_open = false;
  bool salvage_mapping_gate_open = false;
  std::vector<ExtMappingBlocker> digest_blockers;
  std::vector<ExtMappingBlocker> salvage_blockers;
  std::uint64_t free_eligible_bytes = 0;
  std::uint64_t allocated_conflict_bytes = 0;
  std::uint64_t unknown_bytes = 0;
  std::uint64_t revoked_free_bytes = 0;
  std::string_view note = CONTENT_OBSERVATION_NOTE;
};

struct MappedVersion {
  std::uint32_t version_index = 0;
  ExtInodeVersion version;
  MappedVersionStatus status = MappedVersionStatus::Unavailable;
  std::optional<std::string> reason;
  std::optional<ExtMappingMethod> method;
  GeometryObservation superblock_geometry = GeometryObservation::NotObserved;
  GeometryObservation group_descriptor_geometry = GeometryObservation::NotObserved;
  std::vector<HistoricalRun> runs;
  std::vector<ExtHistoricalRange> current_ranges;  // filled by the inspection driver
  std::vector<ExtOwnerRange> current_overlaps;     // filled by the inspection driver
  std::vector<std::uint32_t> same_transaction_name_indexes;
  std::vector<RevokeObservation> observed_revokes;
  std::vector<std::uint32_t> other_inline_owners;
  std::optional<StructuralCoverage> external_evidence;
  bool same_generation_different_layout_seen = false;
  std::optional<ExtContentObservation> content_observation;  // set by the content stage
  std::vector<std::string> blockers;
  bool payload_read_admitted = false;
};

inline constexpr std::string_view HISTORICAL_FILE_MAPPING_NOTE =
    "Logged inode-table versions under current verified geometry only. Historical allocation, "
    "chronology and identity unknown; no content read or recovery permission.";

struct HistoricalFileMapping {
  std::vector<MappedVersion> versions;
  std::optional<ExtInodeRecord> current;
  std::string_view note = HISTORICAL_FILE_MAPPING_NOTE;
  std::uint32_t selected_inode = 0;
  std::uint32_t observed_versions = 0;
  std::uint32_t mapped_versions = 0;
  bool current_census_complete = false;
  bool history_complete = false;
  bool payload_read_admitted = false;
  std::optional<bool> external_mode;
};

struct HistoricalFileInputs {
  const ExtSuperblock& sb;
  std::span<const ExtGroupDescriptor> descriptors;
  std::span<const BlockRange> reserved;
  const JournalRing& ring;
  std::span<const ExtJournalTransaction> transactions;  // the accepted ones
  const ExtJournalVersions& versions;
  const StopCheck& stop;
};

// Any error means no mapping at all; a version's own refusal is its reason.
ExtResult<HistoricalFileMapping> map_historical_file(const HistoricalFileInputs& in,
                                                     std::uint32_t selected_inode,
                                                     bool external_mode);

// Canonical JSON. The document form of a version leaves out an absent
// "external_evidence"; the digest form (and the ring report) writes null.
enum class MappedVersionForm : std::uint8_t { Document, Digest };
void write_json(JsonOut& o, const HistoricalRun& r);
void write_json(JsonOut& o, const RevokeObservation& r);
void write_json(JsonOut& o, ExtMappingBlocker b);
void write_json(JsonOut& o, const ExtContentObservation& c);
void write_mapped_version(JsonOut& o, const MappedVersion& v, MappedVersionForm form);
void write_json(JsonOut& o, const HistoricalFileMapping& m);

}  // namespace kld::engine::ext
