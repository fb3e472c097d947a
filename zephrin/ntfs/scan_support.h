// Building blocks of the deleted-record scan: the order of one record's
// candidates, the loading of a scanned record, the free clusters of $Bitmap
// and the sparse-run test of a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zephrin/fs/candidate.h"
#include "zephrin/fs/extent.h"
#include "zephrin/ntfs/bitmap.h"
#include "zephrin/ntfs/data_stream.h"
#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/ntfs_error.h"
#include "zephrin/ntfs/record.h"
#include "zephrin/ntfs/volume.h"

namespace zephrin::ntfs {

// Stable: the unnamed stream first, then stream names by their bytes (a
// prefix before its extensions).
void order_record_candidates(std::vector<zephrin::fs::RecoveryCandidate>& candidates);

// Extension records are refused; a failed read is passed on.
NtfsResult<NtfsFile> load_scanned_file(const NtfsVolume& volume,
                                       const NtfsResult<FileRecord>& record);

// Maximal runs of free clusters as byte extents, ascending. Clusters the
// bitmap does not describe (or all, without one) count as free.
std::vector<zephrin::fs::Extent> free_extents_from_bitmap(std::uint64_t cluster_count,
                                                          std::uint32_t cluster_size,
                                                          std::uint64_t base,
                                                          const std::optional<NtfsBitmap>& bitmap);

bool has_sparse_run(const DataStream& stream);

// A record a deleted-file candidate can come from.
inline bool is_deleted_file(const NtfsFile& file) {
  return !file.in_use && file.is_base_record && !file.is_directory &&
         (!file.file_names.empty() || !file.streams.empty());
}

}  // namespace zephrin::ntfs
