// The bounded evidence of one EXT volume: superblock, probe, owner census,
// the live directory walk and the retained journal's versions, flattened
// into at most 16,384 evidence rows. It admits nothing: rows are
// observations, never files or recovery candidates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_directory_walk.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"
#include "zephrin/block/block_source.h"
#include "zephrin/fs/probe.h"

namespace kld::engine::ext {

enum class ExtScanStatus : std::uint8_t { BoundedEvidence, PartialEvidence, Unsupported };
inline constexpr std::array<std::string_view, 3> EXT_SCAN_STATUS_TEXTS = {
    "BoundedEvidence", "PartialEvidence", "Unsupported"};
std::string_view ext_scan_status_text(ExtScanStatus s);

enum class ExtScanRowOrigin : std::uint8_t {
  DirectoryLiveRecord,
  DirectoryHistoricalClaim,
  JournalNameVersion,
  JournalInodeVersion,
  JournalCurrentDeletedSlot,
};
std::string_view ext_scan_row_origin_text(ExtScanRowOrigin o);
// The kind text inside a row id: "directory", "journal-name", ...
std::string_view ext_scan_row_kind_text(ExtScanRowOrigin o);

struct ExtScanRow {
  std::string id;
  ExtScanRowOrigin origin = ExtScanRowOrigin::DirectoryLiveRecord;
  std::uint32_t evidence_index = 0;
  std::optional<std::uint32_t> inode;
  std::optional<std::string> name_display;
  std::optional<std::string> path_display;
  std::optional<std::uint32_t> sequence;
  std::optional<ExtAllocationState> current_allocation;
  std::optional<std::uint32_t> current_generation;
  std::optional<std::string> current_logical_bytes;
  std::optional<std::uint32_t> historical_generation;
  std::optional<std::string> historical_logical_bytes;
  // Never granted by the index.
  bool historical_identity_proven = false;
  bool recoverable = false;
  bool payload_read_admitted = false;
};

// A partition chosen by its index in the image's table; absent: the whole
// image is the volume.
using ExtPartitionSelection = std::optional<std::uint32_t>;

inline constexpr std::string_view EXT_SCAN_INDEX_NOTE =
    "Bounded metadata evidence only. Rows are observations, not unique files or recoverable "
    "candidates. No historical identity, complete history, payload, allocation-scan, session, "
    "preview or recovery admission.";
inline constexpr std::string_view EXT_SCAN_FIRST_LIMITATION =
    "Bounded directory and retained journal observations; not a free-inode sweep or complete "
    "deleted-file history";
inline constexpr std::string_view EXT_NO_SUPERBLOCK = "No EXT superblock in selected RAW view";
inline constexpr std::string_view EXT_RECOGNITION_FAILED =
    "EXT image-only registry recognition failed";
inline constexpr std::string_view EXT_ROW_BUDGET_REACHED =
    "EXT image scan evidence row budget reached";
inline constexpr std::size_t EXT_SCAN_ROW_LIMIT = 16'384;

struct ExtScanIndex {
  zephrin::fs::ProbeMatch probe;
  ExtSuperblock superblock;
  std::vector<ExtScanRow> rows;
  std::vector<std::string> limitations;
  std::optional<ExtOwnerCensus> owner_census;
  std::optional<ExtDirectoryTraversal> directory;
  std::optional<ExtJournalInspection> journal;
  ExtPartitionSelection partition_index;
  std::string view_base;
  std::string view_bytes;
  std::uint32_t schema = 1;
  std::uint32_t validated_groups = 0;
  // Never granted by the index.
  bool history_complete = false;
  bool allocation_scan_admitted = false;
  bool payload_read_admitted = false;
  bool preview_admitted = false;
  bool recover_admitted = false;
  bool session_admitted = false;
  ExtScanStatus status = ExtScanStatus::BoundedEvidence;
  zephrin::fs::FileSystemKind filesystem = zephrin::fs::FileSystemKind::Ext;
  std::string note{EXT_SCAN_INDEX_NOTE};
};

// The index of the volume `view` (offset 0 = the volume's first byte) lying
// at `view_base` in its image. Every read goes through the bounded metadata
// reader under `stop`; an error at any step drops everything built.
ExtResult<ExtScanIndex> build_ext_scan_index(const zephrin::block::BlockSource& view,
                                             std::uint64_t view_base,
                                             ExtPartitionSelection partition,
                                             const StopCheck& stop);

// The rows of a partly built index (directory, then journal names, inode
// versions and deleted current slots).
ExtResult<std::vector<ExtScanRow>> build_ext_scan_rows(const ExtScanIndex& index,
                                                       const StopCheck& stop);

// A row with id, origin and ordinal set; reason "scan evidence index" when
// the ordinal does not fit 32 bits.
ExtResult<ExtScanRow> new_scan_row(const ExtScanIndex& index, ExtScanRowOrigin origin,
                                   std::uint64_t ordinal);
// Appends, refusing the 16,385th row.
ExtResult<void> push_scan_row(std::vector<ExtScanRow>& rows, ExtScanRow row);
void copy_current_inode_facts(const ExtInodeRecord& inode, ExtScanRow& row);

}  // namespace kld::engine::ext
