/*
 * Finds out which file system a volume holds and opens it as one shared object that offers both
 * file system access and, for NTFS, FAT and exFAT, a source of candidates. The kind from detection
 * chooses the branch taken when opening, and the storage evidence is handed on to the candidate
 * source built there. Later questions about the volume are answered from whichever typed source
 * that branch set.
 */
#include "engine/scan/volume_probe.h"

#include <array>

#include "zephrin/exfat/probe.h"
#include "zephrin/exfat/volume.h"
#include "zephrin/fat/probe.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fs/probe.h"
#include "zephrin/fs/raw_volume.h"
#include "zephrin/ntfs/probe.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {

// Answers from the source that is set, not from the kind field, so a volume opened as raw gives no
// walk whatever its kind says.
std::optional<WalkKind> VolumeFileSystem::walk_kind() const {
  if (ntfs) return WalkKind::Ntfs;
  if (fat) return WalkKind::Fat;
  if (exfat) return WalkKind::ExFat;
  return std::nullopt;
}

zephrin::fs::SharedCandidateSource VolumeFileSystem::candidate_source() const {
  if (ntfs) return ntfs;
  if (fat) return fat;
  if (exfat) return exfat;
  return nullptr;
}

FileSystemKind detect_filesystem_kind(const zephrin::block::BlockSource& reader) {
  const zephrin::ntfs::NtfsProbe ntfs;
  const zephrin::fat::FatProbe fat;
  const zephrin::exfat::ExFatProbe exfat;
  const std::array<const zephrin::fs::FileSystemProbe*, 3> probes = {&ntfs, &fat, &exfat};
  // The probes are locals passed by pointer, and the kind is copied out of the report before they
  // go away.
  const auto report = zephrin::fs::probe_filesystems(probes, reader);
  return report.best ? report.best->kind : FileSystemKind::Unknown;
}

zephrin::fs::StorageEvidence volume_storage_evidence(bool source_is_image) {
  zephrin::fs::StorageEvidence e;
  e.trim_state_known = false;
  e.device_kind = source_is_image ? zephrin::fs::StorageDeviceKind::Image
                                  : zephrin::fs::StorageDeviceKind::BlockDevice;
  e.rotational = std::nullopt;
  e.trim_supported = std::nullopt;
  return e;
}

std::expected<SharedVolumeFileSystem, std::string> open_volume_filesystem(
    zephrin::block::SharedSource reader, FileSystemKind kind,
    const zephrin::fs::StorageEvidence& storage) {
  auto v = std::make_shared<VolumeFileSystem>();
  v->kind = kind;
  // Copied rather than moved, because the branches below still use reader to open the volume and
  // to read its id.
  v->reader = reader;
  switch (kind) {
    case FileSystemKind::Ntfs: {
      auto volume = zephrin::ntfs::open_ntfs_volume(reader);
      if (!volume) return std::unexpected(volume.error().message());
      auto source = zephrin::ntfs::load_ntfs_bitmap(std::move(*volume), storage);
      // Both members share one object. The copy must come before the move, which leaves source
      // null.
      v->filesystem = source;
      v->ntfs = std::move(source);
      break;
    }
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: {
      auto volume = zephrin::fat::open_fat_volume(reader);
      if (!volume) return std::unexpected(volume.error().message());
      auto source = zephrin::fat::FatCandidateSource::create(
          std::move(*volume), zephrin::fat::FatCandidateSettings{reader->id(), {}, storage, true});
      v->filesystem = source;
      v->fat = std::move(source);
      break;
    }
    case FileSystemKind::ExFat: {
      auto volume = zephrin::exfat::open_exfat_volume(reader);
      if (!volume) return std::unexpected(volume.error().message());
      auto source = zephrin::exfat::ExFatCandidateSource::create(reader->id(), std::move(*volume),
                                                                 {}, storage, true);
      v->filesystem = source;
      v->exfat = std::move(source);
      break;
    }
    // Any kind without a candidate source of its own, Ext and Unknown among them, lands here and
    // leaves the three typed pointers null.
    default:
      v->filesystem = zephrin::fs::new_raw_volume(*reader);
      break;
  }
  return v;
}

std::shared_ptr<UnreadableRangeSet> new_unreadable_range_set() {
  return std::make_shared<UnreadableRangeSet>();
}

}  // namespace kld::engine
