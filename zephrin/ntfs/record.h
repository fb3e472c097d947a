// FILE records of the MFT: header fields and the update-sequence fix-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephrin/ntfs/ntfs_error.h"

namespace zephrin::ntfs {

// An MFT reference: the low 48 bits name the record, the high 16 its sequence.
struct FileReference {
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;

  static FileReference from_raw(std::uint64_t raw) {
    return {raw & 0xFFFFFFFFFFFFull, static_cast<std::uint16_t>(raw >> 48)};
  }
  // "42-3"
  std::string to_string() const;
  bool operator==(const FileReference&) const = default;
};

inline constexpr std::uint16_t RECORD_IN_USE = 0x0001;
inline constexpr std::uint16_t RECORD_IS_DIRECTORY = 0x0002;

struct FileRecord {
  std::vector<std::uint8_t> bytes;  // the whole record, fixed up
  std::uint64_t record_number = 0;
  std::uint64_t lsn = 0;
  std::uint16_t sequence = 0;
  std::uint16_t link_count = 0;
  std::uint16_t first_attribute_offset = 0;
  std::uint16_t flags = 0;
  std::uint32_t used_size = 0;
  std::uint32_t allocated_size = 0;
  FileReference base_reference;
  std::uint16_t next_attribute_id = 0;
  std::optional<std::uint32_t> header_record_number;

  bool in_use() const { return (flags & RECORD_IN_USE) != 0; }
  bool is_directory() const { return (flags & RECORD_IS_DIRECTORY) != 0; }
  bool is_base_record() const { return base_reference.record == 0 && base_reference.sequence == 0; }
};

// The update sequence protects every 512 bytes of a record, whatever the
// volume's sector size: 4096-byte-sector volumes still carry one entry per
// 512 bytes, so the fix-up stride is this constant, not bytes per sector.
inline constexpr std::uint64_t FIXUP_STRIDE = 512;

struct FixupResult {
  std::uint32_t sectors = 0;
  std::uint16_t update_sequence_number = 0;
};

// Checks every sector tail against the update sequence number and restores
// the saved bytes. Sectors before a mismatch are already restored.
NtfsResult<FixupResult> apply_fixup(std::span<std::uint8_t> record, std::uint16_t array_offset,
                                    std::uint16_t count, std::uint64_t stride,
                                    std::uint64_t record_number);

// Parses and fixes up one record read from position `record_number`; the
// readers pass FIXUP_STRIDE.
NtfsResult<FileRecord> parse_file_record(std::uint64_t record_number,
                                         std::vector<std::uint8_t> bytes, std::uint64_t stride);

}  // namespace zephrin::ntfs
