// GUID partition tables: one header copy with its entry array, and the choice
// between the primary and the backup copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/volume/partition.h"

namespace zephrin::volume {

// Ceiling on one entry array (count x size).
inline constexpr std::uint64_t MAX_GPT_ARRAY_BYTES = 16 * 1024 * 1024;

struct GptHeader {
  std::uint32_t revision = 0;
  std::uint32_t header_size = 0;
  std::uint32_t header_crc = 0;
  std::uint64_t my_lba = 0;
  std::uint64_t alternate_lba = 0;
  std::uint64_t first_usable = 0;
  std::uint64_t last_usable = 0;
  Uuid disk_guid;
  std::uint64_t array_lba = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;
  std::uint32_t array_crc = 0;
};

struct GptEntry {
  std::uint32_t index = 0;  // slot + 1
  Uuid type_guid;
  Uuid unique_guid;
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
  std::uint64_t attributes = 0;
  std::string name;           // decoded, lossily when invalid
  bool name_invalid = false;  // not valid UTF-16
};

// One header copy that passed validation, with its non-empty entries.
struct GptCopy {
  GptHeader header;
  std::vector<GptEntry> entries;
  bool array_crc_ok = false;
};

// The mixed-endian on-disk GUID in canonical byte order.
Uuid gpt_guid(std::span<const std::uint8_t, 16> raw);

// Validates one header sector read from `lba`; the first failing check wins.
std::variant<GptHeader, GptHeaderError> parse_gpt_header(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t lba,
                                                         std::uint32_t sector_size,
                                                         std::uint64_t sectors);

// One copy at `lba`: a refusal, or the copy with its decoded array. Read
// failures and overflow are errors.
VolumeResult<std::variant<GptCopy, GptHeaderError>> read_gpt_partitions(
    const zephrin::block::BlockSource& source, std::uint64_t lba, std::uint32_t sector_size,
    std::uint64_t sectors);

struct GptResult {
  GptCopy copy;
  bool backup_used = false;
};

// The primary/backup choice; findings are appended to `warnings`. nullopt
// when there is no usable GPT. The entries of a copy whose array CRC failed
// are marked by array_crc_ok = false.
VolumeResult<std::optional<GptResult>> read_gpt(const zephrin::block::BlockSource& source,
                                                std::uint32_t sector_size, std::uint64_t sectors,
                                                std::vector<VolumeWarning>& warnings);

// The copy's entries as partition entries, in array order.
VolumeResult<std::vector<PartitionEntry>> gpt_partition_entries(
    const GptCopy& copy, std::uint32_t sector_size, std::vector<VolumeWarning>& warnings);

}  // namespace zephrin::volume
