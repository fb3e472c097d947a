// The machine's physical drives: listing, stable ids, opening by path or id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "platform/sysfs.h"
#include "zephrin/device/device_error.h"
#include "zephrin/device/device_source.h"

namespace zephrin::device {

enum class BusKind { Nvme, Ata, Scsi, Usb, SdMmc, Virtual, Other, Unknown };

// "Nvme", "Ata", "Scsi", "Usb", "SdMmc", "Virtual", "Other", "Unknown".
const char* bus_kind_name(BusKind bus);

// The attachment bus from a disk's sysfs device path (relative to the sysfs
// root, e.g. "/devices/pci0000:00/0000:00:17.0/ata1/host0/.../block/sda").
BusKind bus_kind_of_device_path(std::string_view device_path);

struct PhysicalDriveInfo {
  std::string path;  // "/dev/<name>"
  std::string name;  // "vendor product", else the product, else the path
  std::optional<std::string> vendor;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  kld::base::Uuid device_id;
  std::uint64_t length = 0;  // 0 when unknown
  std::optional<std::uint32_t> physical_sector_size;
  std::uint64_t alignment = 0;
  std::uint32_t logical_sector_size = 512;
  bool accessible = false;
  std::optional<bool> removable;
  std::optional<bool> seek_penalty;
  BusKind bus = BusKind::Unknown;
  std::uint32_t number = 0;  // the disk number, (major << 20) | minor
};

// Name space of the stable drive ids.
inline constexpr kld::base::Uuid DRIVE_ID_NAMESPACE{{0x9a, 0x1f, 0x4c, 0x2e, 0x7b, 0x0d, 0x4e, 0x3a,
                                                     0x8f, 0x61, 0x5c, 0x2b, 0x9e, 0x77, 0x01,
                                                     0x42}};

// The stable id of a drive: the version 5 UUID of its device path text. It
// names a slot (the path), not a particular disk.
kld::base::Uuid drive_id_for_path(std::string_view path);

// A descriptor text as shown: up to the first zero byte, every byte outside
// printable ASCII as "?", surrounding blanks trimmed; empty is absent.
std::optional<std::string> sanitize_descriptor_string(std::string_view raw);

// "vendor product" when both are known, else the product, else the path.
std::string drive_display_name(const std::optional<std::string>& vendor,
                               const std::optional<std::string>& product, const std::string& path);

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // In disk-number order; never fails (query failures become absent values).
  virtual std::vector<PhysicalDriveInfo> list_physical_drives() const = 0;
  virtual DeviceResult<SharedSource> open_drive_by_id(const kld::base::Uuid& id) const = 0;
  virtual DeviceResult<SharedSource> open_physical_drive(const std::string& path) const = 0;
  virtual bool is_device_path(std::string_view path) const = 0;
};

// Drives of this machine from sysfs, udev and /dev (each root injectable).
class LinuxDeviceProvider final : public DeviceProvider {
 public:
  explicit LinuxDeviceProvider(kld::platform::SysfsRoots roots = {}) : roots_(std::move(roots)) {}
  std::vector<PhysicalDriveInfo> list_physical_drives() const override;
  DeviceResult<SharedSource> open_drive_by_id(const kld::base::Uuid& id) const override;
  DeviceResult<SharedSource> open_physical_drive(const std::string& path) const override;
  bool is_device_path(std::string_view path) const override;

 private:
  kld::platform::SysfsRoots roots_;
};

}  // namespace zephrin::device
