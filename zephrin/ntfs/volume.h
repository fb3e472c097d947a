// An opened NTFS volume: the checked boot sector and access to its MFT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zephrin/block/block_source.h"
#include "zephrin/ntfs/boot.h"
#include "zephrin/ntfs/mft.h"
#include "zephrin/ntfs/ntfs_error.h"

namespace zephrin::ntfs {

inline constexpr std::uint64_t ROOT_DIRECTORY_RECORD = 5;

struct NtfsVolume {
  MftReader mft_reader;
  NtfsBootSector boot_sector;
  zephrin::block::SharedSource source;

  std::uint32_t cluster_size() const { return boot_sector.cluster_size; }
  std::uint64_t total_clusters() const { return boot_sector.total_clusters(); }
  std::uint32_t record_size() const { return mft_reader.record_size; }
  std::uint64_t record_count() const { return mft_reader.record_count; }
};

using SharedVolume = std::shared_ptr<const NtfsVolume>;

// Never returns a partial volume. A volume longer than its source is only
// warned about: reads past the end fail where they happen.
NtfsResult<SharedVolume> open_ntfs_volume(zephrin::block::SharedSource source);

struct NtfsVolumeInfo {
  std::optional<std::string> name;
  std::optional<std::uint16_t> flags;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> version;
};

// $Volume (record 3); damage after some attributes keeps what came before.
NtfsResult<NtfsVolumeInfo> read_ntfs_volume_info(const NtfsVolume& volume);

}  // namespace zephrin::ntfs
