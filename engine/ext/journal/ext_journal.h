// The gate in front of every journal read: only the internal journal of
// inode 8, its inode and block mapping checked, its first block checked as a
// JBD2 version-2 superblock, and the decision whether the journal may be
// inspected historically at all. The outcome, admitted or not, is one
// ExtJournalInspection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/ext/journal/ext_journal_ring.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

enum class ExtJournalMappingStatus : std::uint8_t { NotPresent, Unsupported, ValidatedSuperblock };
inline constexpr std::array<std::string_view, 3> EXT_JOURNAL_STATUS_TEXTS = {
    "NotPresent", "Unsupported", "ValidatedSuperblock"};
std::string_view ext_journal_status_text(ExtJournalMappingStatus s);

inline constexpr std::string_view JOURNAL_ABSENT_REASON =
    "Filesystem has no internal journal feature";
// The note of every record whose inspection stops at the superblock.
inline constexpr std::string_view JOURNAL_SUPERBLOCK_NOTE =
    "Journal inode mapping and superblock observations only; no historical transaction or file "
    "identity established.";

// The largest journal the gate maps.
inline constexpr std::uint64_t JOURNAL_MAPPED_BLOCKS_MAX = 32'768;

struct ExtJournalSuperblock {
  std::uint32_t block_size = 0;
  std::uint32_t max_blocks = 0;
  std::uint32_t first_log_block = 0;
  std::uint32_t sequence = 0;
  std::uint32_t start = 0;
  std::string compat;
  std::string incompat;
  std::string ro_compat;
  std::string uuid_hex;
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
  std::uint8_t checksum_type = 0;
  std::uint32_t users = 0;
  std::string volume_offset;
  std::string source_offset;
  // Not serialised: when present the journal is not admitted for historical
  // inspection (it travels as the inspection's reason).
  std::optional<std::string> admission_note;
  // Not serialised: the incompatible feature word, for the ring stage.
  std::uint32_t incompat_features = 0;
};

struct ExtJournalInspection {
  ExtJournalMappingStatus status = ExtJournalMappingStatus::NotPresent;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> inode;
  std::optional<ExtMappingMethod> mapping_method;
  std::optional<std::uint32_t> mapped_blocks;
  std::optional<std::uint32_t> mapping_nodes;
  std::optional<ExtJournalSuperblock> superblock;
  std::optional<ExtJournalRingReport> ring;  // JSON "transactions"; only when the ring stage ran
  std::string note{JOURNAL_SUPERBLOCK_NOTE};
};

// How far an inspection goes after an admitted superblock: 6 the ring, 7 and
// up the historical versions; any other value stops at the superblock.
using JournalDepth = std::uint32_t;
inline bool journal_depth_reads_ring(JournalDepth depth) { return depth >= 6 && depth <= 9; }

// The record of a volume without the has_journal feature.
ExtJournalInspection journal_absent_note();
// An Unsupported record with that reason and nothing else.
ExtJournalInspection journal_not_admitted(std::string_view reason);

// Checks one journal block as a JBD2 version-2 superblock of this volume.
ExtResult<ExtJournalSuperblock> check_journal_superblock(
    std::span<const std::uint8_t> block, std::uint32_t fs_block_size,
    const std::array<std::uint8_t, 16>& fs_uuid, std::uint64_t expected_blocks,
    std::uint64_t volume_offset, std::uint64_t view_base);

// The journal of a has_journal volume; `selected_inode` is for the later
// stages of the deeper depths.
ExtResult<ExtJournalInspection> inspect_ext_journal(const zephrin::block::BlockSource& volume,
                                                    const ExtSuperblock& sb,
                                                    const ExtGroupSet& groups,
                                                    std::uint64_t view_base, const StopCheck& stop,
                                                    JournalDepth depth,
                                                    std::uint32_t selected_inode);

// Canonical JSON, one encoder per record for every sink.
void write_json(JsonOut& o, const ExtJournalSuperblock& s);
void write_json(JsonOut& o, const ExtJournalInspection& j);

}  // namespace kld::engine::ext
