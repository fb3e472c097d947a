// Whether a recognised NTFS, FAT or exFAT volume starts at a position of a
// RAW image: its boot regions (primary at the start, backup inside), the
// in-memory repair of a missing primary from the backup, a real open of the
// volume, and the view claim under which it can be opened again. Every read
// goes through the caller's reader; failures make the answer "nothing".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/source_records/virtual_partition.h"
#include "engine/sources/scan_control.h"
#include "zephrin/block/block_source.h"
#include "zephrin/fat/boot.h"

namespace kld::engine {

enum class PartitionRelation : std::uint8_t {
  Listed = 0,
  BackupTableOnly = 1,
  Unlisted = 2,
  Nested = 3,
  Overlapping = 4,
};
// "listed", "backup_table_only", "unlisted", "nested", "overlapping".
std::string_view partition_relation_text(PartitionRelation relation);

struct PartitionCandidate {
  std::optional<std::uint64_t> backup_offset;
  std::optional<ViewClaim> claim;
  std::vector<std::uint32_t> table_matches;
  std::vector<std::uint32_t> overlaps;
  std::optional<std::string> serial;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t readable_length = 0;
  std::optional<Digest32> boot_digest;
  bool primary_valid = false;
  bool backup_valid = false;
  bool engine_verified = false;
  bool repair_conflict = false;
  bool table_conflict = false;
  bool nested = false;
  bool can_open = false;
  PartitionRelation relation = PartitionRelation::Unlisted;
  FileSystemKind filesystem = FileSystemKind::Unknown;
  std::uint8_t evidence_score = 0;
  bool operator==(const PartitionCandidate&) const = default;
};

// What must be acknowledged before selection.
bool candidate_in_conflict(const PartitionCandidate& c);

enum class BootKind : std::uint8_t { Ntfs, Fat, ExFat };

// The parsed values of a boot sector that evaluation compares and uses.
struct BootRecord {
  BootKind kind = BootKind::Ntfs;
  std::uint32_t bytes_per_sector = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t serial = 0;
  // FAT
  zephrin::fat::FatType fat_type = zephrin::fat::FatType::Fat12;
  std::uint16_t reserved_sectors = 0;
  std::uint64_t fat_offset = 0;  // bytes (FAT); sectors (exFAT)
  std::uint64_t fat_size = 0;    // bytes of one FAT (FAT); sectors (exFAT)
  std::uint8_t fat_count = 0;
  std::uint8_t media = 0;
  std::uint16_t ext_flags = 0;
  std::uint32_t cluster_count = 0;
  std::uint16_t backup_boot_sector = 0;  // FAT32 only
  // exFAT
  std::uint16_t volume_flags = 0;
  bool operator==(const BootRecord&) const = default;
};

FileSystemKind boot_record_filesystem(const BootRecord& record);
// One sector for NTFS and FAT, twelve for exFAT.
std::uint64_t boot_region_length(const BootRecord& record);

struct BootRegion {
  BootRecord record;
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::uint64_t VERIFY_READ_BUDGET = 67'108'864;
inline constexpr std::uint64_t VERIFY_TIME_LIMIT = 15;
inline constexpr std::uint64_t MAX_VERIFY_FAT_BYTES = 33'554'432;
inline constexpr std::string_view REPAIR_EXCEEDS_LIMIT = "Virtual repair exceeds patch limit";

std::optional<BootRecord> check_boot_sector(std::span<const std::uint8_t> sector,
                                            std::uint32_t expected_sector_size);
std::optional<BootRegion> read_boot_region(const zephrin::block::BlockSource& reader,
                                           std::uint64_t offset);
std::vector<std::uint64_t> backup_boot_distances(const BootRecord& record);

struct PartitionEvaluation {
  PartitionCandidate candidate;
  std::optional<std::vector<std::uint8_t>> patch;
};

std::optional<PartitionEvaluation> evaluate_partition_candidate(
    const zephrin::block::SharedSource& reader, std::uint64_t start, std::uint64_t boot_offset,
    std::optional<std::uint64_t> listed_length, const ScanControlPtr& control);

bool verify_view_filesystem(const std::expected<zephrin::block::SharedSource, std::string>& view,
                            const BootRecord& record);

// The window [start, start + length) of the parent, with the patch laid over
// its first bytes in memory. The parent is never written.
std::expected<zephrin::block::SharedSource, std::string> apply_view_repairs(
    const zephrin::block::SharedSource& parent, std::uint64_t start, std::uint64_t length,
    const std::optional<std::vector<std::uint8_t>>& patch);

BlockGeometryRecord geometry_record(const zephrin::block::BlockGeometry& g);

}  // namespace kld::engine
