// FAT directory slots: 8.3 entries with their long names and times, and the
// reading of directory regions (the FAT12/16 root region or cluster chains).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "zephrin/fat/fat_error.h"
#include "zephrin/fat/volume.h"

namespace zephrin::fat {

inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_VOLUME_LABEL = 0x08;
// The most directory data read for one directory: 64 MiB.
inline constexpr std::uint64_t MAX_DIRECTORY_BYTES = 67'108'864;
// A long name has at most 20 slots (255 UTF-16 units); older pending slots
// cannot belong to the same name and are dropped, which bounds every name.
inline constexpr std::size_t MAX_LONG_NAME_SLOTS = 20;

struct FatDirEntry {
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> accessed;
  std::string short_name;
  std::optional<std::string> long_name;
  std::uint64_t entry_offset = 0;  // volume byte offset of the 8.3 slot
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
  std::uint16_t high_word = 0;
  bool deleted = false;
  bool long_name_unverified = false;
  std::uint8_t attributes = 0;

  // The long name when present, else the short name.
  const std::string& name() const { return long_name ? *long_name : short_name; }
  bool is_directory() const { return (attributes & ATTR_DIRECTORY) != 0; }
  bool is_volume_label() const { return (attributes & 0x18) == ATTR_VOLUME_LABEL; }
  // Neither directory nor volume label: a file whose content can be read.
  bool is_plain_file() const { return (attributes & 0x18) == 0; }
  bool operator==(const FatDirEntry&) const = default;
};

// One 32-byte directory slot, its length checked.
using DirSlot = kld::base::Fixed<32>;

// The first cluster an 8.3 slot records: the high word (bytes 20-21) over the
// low word (bytes 26-27).
inline std::uint32_t short_slot_cluster(const DirSlot& slot) {
  return (std::uint32_t{slot.le16<20>()} << 16) | slot.le16<26>();
}

// The fields of an 8.3 slot every reader of one takes from it.
struct ShortSlot {
  std::span<const std::uint8_t, 11> name;  // as stored, a view of the slot
  std::uint8_t attributes = 0;
  std::uint16_t high_word = 0;  // bytes 20-21
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
};
inline ShortSlot short_slot(const DirSlot& slot) {
  return ShortSlot{slot.bytes<0, 11>(), slot.u8<11>(), slot.le16<20>(), short_slot_cluster(slot),
                   slot.le32<28>()};
}

// The long-name checksum of the 11 stored name bytes.
std::uint8_t lfn_checksum(std::span<const std::uint8_t, 11> name);

// The 8.3 name of one slot as shown: E5 and 05 in the first byte become "?",
// trailing spaces dropped, other bytes outside 20..7E shown as "?".
std::string fat_short_name(std::span<const std::uint8_t, 32> slot);

// Entries of consecutive 32-byte slots; entry_offset = base + position
// (saturating). Stops at the first slot starting with 00.
std::vector<FatDirEntry> parse_fat_dir_entries(std::span<const std::uint8_t> buffer,
                                               std::uint64_t base_offset);

FatResult<std::vector<FatDirEntry>> read_fat_root_dir(const FatVolume& volume);

// The entries of the directory starting at `first_cluster`: its chain (or
// that cluster alone when single_cluster or when the chain is broken).
FatResult<std::vector<FatDirEntry>> read_fat_directory(const FatVolume& volume,
                                                       std::uint32_t first_cluster,
                                                       bool single_cluster);

// read_fat_directory with at most `*cluster_budget` clusters read, the
// count read taken from it. Used by the tree walk to bound all its reads.
FatResult<std::vector<FatDirEntry>> read_fat_directory_budgeted(const FatVolume& volume,
                                                                std::uint32_t first_cluster,
                                                                bool single_cluster,
                                                                std::uint64_t& cluster_budget);

}  // namespace zephrin::fat
