// One inode slot decoded: where it lies, whether the bitmap has it in use,
// its checksum, type, size, times, flags, a hint about its mapping and
// whether a free slot still carries a deleted file's metadata. Also the
// 64 KiB page cache over an inode table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

enum class ExtAllocationState : std::uint8_t { Allocated, Free, Unknown };
inline constexpr std::array<std::string_view, 3> EXT_ALLOCATION_STATE_TEXTS = {"Allocated", "Free",
                                                                               "Unknown"};
std::string_view ext_allocation_text(ExtAllocationState s);

// Inode flags the readers test.
inline constexpr std::uint32_t INODE_FLAG_INDEX = 0x1000;
inline constexpr std::uint32_t INODE_FLAG_HUGE_FILE = 0x40000;
inline constexpr std::uint32_t INODE_FLAG_EXTENTS = 0x80000;

// Kind texts.
inline constexpr std::string_view KIND_REGULAR = "Regular file";
inline constexpr std::string_view KIND_DIRECTORY = "Directory";
inline constexpr std::string_view KIND_SYMLINK = "Symlink";
inline constexpr std::string_view KIND_UNKNOWN = "Unknown";
std::string_view ext_inode_kind(std::uint16_t mode);

struct ExtInodeRecord {
  std::uint32_t number = 0;
  std::uint32_t group = 0;
  std::string volume_offset;
  std::string source_offset;
  ExtAllocationState allocation = ExtAllocationState::Unknown;
  ExtChecksumState checksum = ExtChecksumState::Unverified;
  bool empty = false;
  // Present for a decoded slot, absent for an unknown or empty one.
  std::optional<std::uint16_t> mode;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> generation;
  std::optional<std::uint16_t> links;
  std::optional<std::string> logical_bytes;
  std::optional<std::uint32_t> deletion_time;
  std::optional<std::uint32_t> modified_time;
  std::optional<std::string> flags;
  std::optional<std::string_view> layout_hint;  // one of the fixed hint texts
  bool deleted_metadata_claim = false;
  // The slot's bytes, kept for the mapping readers; not serialised.
  std::optional<std::vector<std::uint8_t>> raw;
};

ExtResult<ExtInodeRecord> decode_ext_inode(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint32_t number,
    const ExtGroupDescriptor& desc, std::optional<std::span<const std::uint8_t>> inode_bitmap,
    std::uint64_t view_base, const StopCheck& stop,
    std::optional<std::span<const std::uint8_t>> slot = {});

// The same decode of a slot already read into a record reused from slot to
// slot (its slot buffer keeps its capacity); on an error the record is
// unspecified.
ExtResult<void> decode_ext_inode_into(ExtInodeRecord& rec,
                                      const zephrin::block::BlockSource& volume,
                                      const ExtSuperblock& sb, std::uint32_t number,
                                      const ExtGroupDescriptor& desc,
                                      std::optional<std::span<const std::uint8_t>> inode_bitmap,
                                      std::uint64_t view_base, const StopCheck& stop,
                                      std::span<const std::uint8_t> slot);

bool inode_checksum_matches(const ExtSuperblock& sb, std::uint32_t number,
                            std::span<const std::uint8_t> slot, std::uint32_t extra_size);

// The last inode-table page read (a multiple of 64 KiB inside one table).
struct InodePageCache {
  bool present = false;
  std::uint32_t group = 0;
  std::uint64_t page_offset = 0;
  std::vector<std::uint8_t> bytes;
};
inline constexpr std::uint64_t INODE_PAGE_BYTES = 65'536;
inline constexpr std::uint32_t INODE_PAGE_BUDGET = 1024;

// The slot's bytes inside the cached page (valid until the next call).
ExtResult<std::span<const std::uint8_t>> read_inode_table_slot(
    InodePageCache& cache, const zephrin::block::BlockSource& volume, const ExtSuperblock& sb,
    const ExtGroupDescriptor& desc, std::uint32_t group, std::uint64_t index,
    std::uint32_t& pages_read, const StopCheck& stop);

void write_json(JsonOut& o, const ExtInodeRecord& r);

}  // namespace kld::engine::ext
