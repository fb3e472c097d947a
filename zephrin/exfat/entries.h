// exFAT directory entries: the lenient parser of entry sets (live and
// deleted alike) and the system entries of a directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zephrin::exfat {

inline constexpr std::size_t ENTRY_SIZE = 32;

// One 32-byte directory entry, its length checked.
using ExFatEntry = kld::base::Fixed<ENTRY_SIZE>;
inline constexpr std::uint16_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t FLAG_ALLOCATION_POSSIBLE = 0x01;
inline constexpr std::uint8_t FLAG_NO_FAT_CHAIN = 0x02;

struct ExFatSystemEntry {
  enum class Kind { AllocationBitmap, UpcaseTable, VolumeLabel };
  Kind kind = Kind::AllocationBitmap;
  std::uint32_t first_cluster = 0;  // bitmap, up-case table
  std::uint64_t data_length = 0;    // bitmap, up-case table
  std::string label;                // volume label
  bool operator==(const ExFatSystemEntry&) const = default;
};

struct ExFatFileEntry {
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> accessed;
  std::string name;
  // Offset of the file entry: in the parsed bytes plus the base, absolute on
  // the volume once the directory reader has mapped it.
  std::uint64_t entry_offset = 0;
  std::uint64_t valid_data_length = 0;
  std::uint64_t data_length = 0;
  std::uint32_t first_cluster = 0;
  std::uint16_t attributes = 0;
  bool deleted = false;
  bool checksum_valid = false;
  std::uint8_t secondary_count = 0;
  std::uint8_t secondary_flags = 0;
  std::uint8_t name_length = 0;  // UTF-16 units

  bool is_directory() const { return (attributes & ATTR_DIRECTORY) != 0; }
  bool no_fat_chain() const { return (secondary_flags & FLAG_NO_FAT_CHAIN) != 0; }
  bool operator==(const ExFatFileEntry&) const = default;
};

struct ExFatDirectory {
  std::vector<ExFatFileEntry> files;
  std::vector<ExFatSystemEntry> system;
};

// The fields of an entry set's file entry that say how the set is built.
struct ExFatFileFields {
  std::uint8_t secondary_count = 0;
  std::uint16_t set_checksum = 0;
  std::uint16_t attributes = 0;
};
ExFatFileFields exfat_file_fields(const ExFatEntry& entry);

// A stream extension entry: where the data lies and how long the name is.
struct ExFatStreamFields {
  std::uint8_t flags = 0;
  std::uint8_t name_length = 0;  // UTF-16 units
  std::uint64_t valid_data_length = 0;
  std::uint32_t first_cluster = 0;
  std::uint64_t data_length = 0;
};
ExFatStreamFields exfat_stream_fields(const ExFatEntry& entry);

// The run an allocation-bitmap or up-case-table entry records.
struct ExFatRun {
  std::uint32_t first_cluster = 0;
  std::uint64_t data_length = 0;
};
ExFatRun exfat_system_run(const ExFatEntry& entry);

// The UTF-16LE name units a file-name entry holds (15 of them).
inline std::span<const std::uint8_t, ENTRY_SIZE - 2> exfat_name_units(const ExFatEntry& entry) {
  return entry.bytes<2, ENTRY_SIZE - 2>();
}

// Never fails: damaged sets come back with checksum_valid false, sets that
// run past the bytes or lack a stream extension are passed over.
ExFatDirectory parse_exfat_directory(std::span<const std::uint8_t> bytes, std::uint64_t base);

// The entry-set checksum over the set's bytes (bytes 2-3 left out). For a
// deleted set each entry's type is taken with the in-use bit set, so a set
// that was intact before deletion still checks.
std::uint16_t exfat_entry_set_checksum(std::span<const std::uint8_t> set, bool deleted);

// A timestamp field (date high, time low), its 10 ms increment and its UTC
// offset byte, as Unix seconds in UTC; nullopt for an invalid date or time.
std::optional<std::int64_t> exfat_timestamp(std::uint32_t stamp, std::uint8_t increment,
                                            std::uint8_t utc_offset);

}  // namespace zephrin::exfat
