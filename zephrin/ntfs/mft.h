// Access to the Master File Table: bootstrapping the $MFT's own runs from
// record 0 (with the $MFTMirr fallback and the $MFT's attribute list) and
// reading any record by number.
#pragma once

#include <cstdint>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/ntfs/boot.h"
#include "zephrin/ntfs/ntfs_error.h"
#include "zephrin/ntfs/record.h"
#include "zephrin/ntfs/stream.h"

namespace zephrin::ntfs {

// The $MFT attribute list is held in memory up to this size.
inline constexpr std::uint64_t MFT_ATTRIBUTE_LIST_LIMIT = 16 * 1024 * 1024;

struct MftReader {
  NtfsStream data_stream;              // the unnamed $DATA of $MFT, non-resident
  std::uint64_t bytes_per_sector = 0;  // the fix-up stride: FIXUP_STRIDE
  std::uint64_t record_count = 0;      // data size / record size, bounded by the source
  std::uint32_t record_size = 0;
  bool used_mirror = false;
};

NtfsResult<MftReader> bootstrap_mft(zephrin::block::SharedSource source,
                                    const NtfsBootSector& boot);

// Exactly record_size raw bytes of record `number`.
NtfsResult<std::vector<std::uint8_t>> read_raw_mft_record(const MftReader& mft,
                                                          std::uint64_t number);
// The record, parsed and fixed up. Reads the source every time.
NtfsResult<FileRecord> read_mft_record(const MftReader& mft, std::uint64_t number);

}  // namespace zephrin::ntfs
