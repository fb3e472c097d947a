// Output stays off the physical disks that hold the scanned source unless
// the user acknowledges the overwrite risk: which disks hold a source or a
// folder, whether a folder may take output, and the folders of one recovered
// item, fenced at every level.
//
// Disk numbers are the platform's ((major << 20) | minor of the whole disk).
// A folder in memory (tmpfs, ramfs) lies on no disk: it shares none with any
// source; one whose disks cannot be told (NFS, an unknown FUSE source) is an
// error that only the acknowledgement passes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/output/output_source.h"
#include "engine/store/candidate_entry.h"

namespace kld::engine {

inline constexpr std::string_view DESTINATION_OVERLAPS_SOURCE =
    "Destination overlaps the source physical disk. Select another disk or explicitly "
    "acknowledge the overwrite risk.";

// The disks that hold the source: an image descriptor's backing files, a
// single image file's folder, a volume's block device, or a drive ("/dev/sdX"
// or "\\.\PhysicalDrive{N}").
std::expected<DiskSet, std::string> physical_disk_identity(const OutputSource& source);

// True when the existing folder `destination` lies on a disk of the source.
std::expected<bool, std::string> check_destination_disk(const OutputSource& source,
                                                        const std::string& destination);

// Nothing, or "Destination overlaps the source physical disk. Select another
// disk or explicitly acknowledge the overwrite risk."; the acknowledgement is
// never enough for a virtual partition or a managed acquisition image.
std::expected<void, std::string> require_destination_allowed(const OutputSource& source,
                                                             const std::string& destination,
                                                             bool allow_same_disk);

// The folder one row is written into: `destination`, or below it the row's
// original folders (preserve) or a directory row's own name, each level made
// safe, created one at a time, proven a real directory inside the
// destination and fenced.
std::expected<std::string, std::string> prepare_output_directory(
    const kld::store::CandidateEntry& row, const std::string& destination, bool preserve,
    bool allow_same_disk, const OutputSource& source);

// The name a folder level gets: the safe name, followed by "_" and 12 hex
// digits of the original's SHA-256 when making it safe changed it.
std::string safe_folder_name(std::string_view name);

}  // namespace kld::engine
