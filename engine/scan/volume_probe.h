// The small services a scan and a reopened session stand on: which file
// system a volume holds, the opening of that file system as a metadata
// source, the memory reserve that guards candidate admission, and the empty
// set of unreadable ranges a scan's reader fills.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/records/unreadable_range_set.h"
#include "platform/memory_status.h"
#include "zephrin/block/block_source.h"
#include "zephrin/exfat/candidate_source.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/ntfs/candidate_source.h"

namespace kld::engine {

using zephrin::fs::FileSystemKind;

// Which metadata walk a volume has.
enum class WalkKind : std::uint8_t { Ntfs = 0, Fat = 1, ExFat = 2 };

// The file system of one volume, shared by the scan and every provider made
// from it. For NTFS, FAT and exFAT exactly one of the three sources is set
// (each is both the volume's candidate source and its file system); any
// other kind has none and a raw file system of the volume's bytes.
struct VolumeFileSystem {
  FileSystemKind kind = FileSystemKind::Unknown;
  zephrin::block::SharedSource reader;
  std::shared_ptr<const zephrin::ntfs::NtfsUndeleteSource> ntfs;
  std::shared_ptr<const zephrin::fat::FatCandidateSource> fat;
  std::shared_ptr<const zephrin::exfat::ExFatCandidateSource> exfat;
  zephrin::fs::SharedFileSystem filesystem;

  std::optional<WalkKind> walk_kind() const;
  // The kind's own candidate source; null without a walk.
  zephrin::fs::SharedCandidateSource candidate_source() const;
};

using SharedVolumeFileSystem = std::shared_ptr<const VolumeFileSystem>;

// NTFS, then FAT, then exFAT probed over the reader; the best match counts
// when its confidence is at least 50, else the kind is unknown. A probe that
// fails only leaves a diagnostic.
FileSystemKind detect_filesystem_kind(const zephrin::block::BlockSource& reader);

// What the candidate sources record as the storage evidence of every
// candidate: the trim state unknown, "image" for an image file and
// "block_device" otherwise, rotation and trim support unknown.
zephrin::fs::StorageEvidence volume_storage_evidence(bool source_is_image);

// Opens the detected kind's reader over a new reference to the volume and
// builds its candidate source with the storage evidence; the reader's error
// text when it does not open. Any other kind opens as a raw file system of
// the reader's length and logical sector size (0 taken as 1) and never fails.
std::expected<SharedVolumeFileSystem, std::string> open_volume_filesystem(
    zephrin::block::SharedSource reader, FileSystemKind kind,
    const zephrin::fs::StorageEvidence& storage);

// The memory reserve of candidate admission is kld::platform::check_memory_reserve.

// The empty unreadable-range set of one scan.
std::shared_ptr<UnreadableRangeSet> new_unreadable_range_set();

}  // namespace kld::engine
