// A physical drive opened read-only as a block source.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/block_device.h"
#include "platform/sysfs.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/raw.h"
#include "zephrin/device/device_error.h"

namespace zephrin::device {

using zephrin::block::BlockGeometry;
using zephrin::block::BlockResult;
using zephrin::block::SharedSource;

class DeviceSource final : public zephrin::block::HandleSource {
 public:
  DeviceSource(kld::platform::ReadOnlyFile handle, std::string path, std::uint64_t len,
               BlockGeometry geometry);

  // Raw devices take whole sectors only: an unaligned request goes through a
  // sector-aligned bounce buffer that never asks for bytes past len().
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override;
};

// The drive's geometry from what the kernel reports: its logical and
// physical sector sizes when the logical one is a valid sector size (the
// physical one kept only when valid and not smaller), else the hardware
// sector size, else 512. Alignment stays 0.
BlockGeometry choose_drive_geometry(const kld::platform::SectorSizes& reported,
                                    std::optional<std::uint32_t> hardware_sector_size);

// The hardware sector size in a drive's sysfs folder (queue/hw_sector_size;
// a partition's queue is its disk's).
std::optional<std::uint32_t> hardware_sector_size(const std::string& sysfs_dir);

// Opens a device path read-only. `sysfs_dir` names the drive's sysfs folder
// when the caller knows it; otherwise it is found from the device numbers,
// or for a plain file (test trees) from its name under class/block.
DeviceResult<SharedSource> open_drive(const kld::platform::SysfsRoots& roots,
                                      const std::string& path,
                                      std::optional<std::string> sysfs_dir = std::nullopt);

}  // namespace zephrin::device
