#include "zephrin/device/drives.h"

#include <filesystem>

#include "base/diag.h"
#include "zephrin/device/descriptor.h"
#include "zephrin/device/device_path.h"

namespace zephrin::device {

namespace {

constexpr const char* TARGET = "zephrin_device::linux";

struct BusRule {
  std::string_view marker;  // a path component prefix in the device path
  BusKind bus;
};

// First match wins: USB and ATA disks also sit under a SCSI host, and the
// NVMe subsystem lives under /devices/virtual.
constexpr BusRule BUS_RULES[] = {
    {"/nvme", BusKind::Nvme},    {"/usb", BusKind::Usb},
    {"/mmc", BusKind::SdMmc},    {"/ata", BusKind::Ata},
    {"/host", BusKind::Scsi},    {"/virtio", BusKind::Virtual},
    {"/vbd-", BusKind::Virtual}, {"/devices/virtual/", BusKind::Virtual},
};

}  // namespace

const char* bus_kind_name(BusKind bus) {
  switch (bus) {
    case BusKind::Nvme:
      return "Nvme";
    case BusKind::Ata:
      return "Ata";
    case BusKind::Scsi:
      return "Scsi";
    case BusKind::Usb:
      return "Usb";
    case BusKind::SdMmc:
      return "SdMmc";
    case BusKind::Virtual:
      return "Virtual";
    case BusKind::Other:
      return "Other";
    case BusKind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

BusKind bus_kind_of_device_path(std::string_view device_path) {
  for (const auto& rule : BUS_RULES)
    if (device_path.find(rule.marker) != std::string_view::npos) return rule.bus;
  return BusKind::Other;
}

kld::base::Uuid drive_id_for_path(std::string_view path) {
  return kld::base::uuid_v5(DRIVE_ID_NAMESPACE, path);
}

std::optional<std::string> sanitize_descriptor_string(std::string_view raw) {
  auto nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) out.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : '?');
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

std::string drive_display_name(const std::optional<std::string>& vendor,
                               const std::optional<std::string>& product, const std::string& path) {
  if (vendor && product) return *vendor + " " + *product;
  if (product) return *product;
  return path;
}

namespace {

std::optional<bool> read_flag(const std::string& path) {
  auto text = kld::platform::read_attribute(path);
  if (!text) return std::nullopt;
  if (*text == "1") return true;
  if (*text == "0") return false;
  return std::nullopt;
}

}  // namespace

std::vector<PhysicalDriveInfo> LinuxDeviceProvider::list_physical_drives() const {
  using kld::base::Level;
  std::vector<PhysicalDriveInfo> drives;
  for (const auto& disk : kld::platform::list_whole_disks(roots_)) {
    PhysicalDriveInfo info;
    info.path = disk.dev_path;
    info.device_id = drive_id_for_path(disk.dev_path);
    info.number = disk.number;
    auto file = kld::platform::ReadOnlyFile::open(disk.dev_path);
    if (!file) {
      DeviceError err = classify_open_error(file.error(), disk.dev_path);
      if (err.kind() == DeviceError::Kind::NotFound) continue;
      if (err.kind() == DeviceError::Kind::PermissionDenied) {
        if (kld::base::diag_enabled(Level::Warn))
          kld::base::diag_event(Level::Warn, TARGET,
                                "access denied; run elevated to read this device",
                                {{"path", disk.dev_path}});
        info.name = disk.dev_path;
        drives.push_back(std::move(info));
        continue;
      }
      if (kld::base::diag_enabled(Level::Warn))
        kld::base::diag_event(Level::Warn, TARGET, "skipping device",
                              {{"path", disk.dev_path}, {"error", err.message()}});
      continue;
    }
    info.length = kld::platform::device_length(*file).value_or(0);
    const BlockGeometry geometry = choose_drive_geometry(kld::platform::device_sector_sizes(*file),
                                                         hardware_sector_size(disk.sysfs_dir));
    info.logical_sector_size = geometry.logical_sector_size;
    info.physical_sector_size = geometry.physical_sector_size;
    info.alignment = geometry.alignment;
    DriveDescriptor d = read_descriptor(roots_, disk);
    info.vendor = std::move(d.vendor);
    info.product = std::move(d.product);
    info.serial = std::move(d.serial);
    info.removable = d.removable;
    info.bus = d.bus;
    info.seek_penalty = read_flag(disk.sysfs_dir + "/queue/rotational");
    info.name = drive_display_name(info.vendor, info.product, info.path);
    info.accessible = true;
    drives.push_back(std::move(info));
  }
  return drives;
}

DeviceResult<SharedSource> LinuxDeviceProvider::open_drive_by_id(const kld::base::Uuid& id) const {
  for (const auto& disk : kld::platform::list_whole_disks(roots_))
    if (drive_id_for_path(disk.dev_path) == id)
      return open_drive(roots_, disk.dev_path, disk.sysfs_dir);
  return std::unexpected(DeviceError::not_found(id.to_string()));
}

DeviceResult<SharedSource> LinuxDeviceProvider::open_physical_drive(const std::string& path) const {
  return open_drive(roots_, path);
}

bool LinuxDeviceProvider::is_device_path(std::string_view path) const {
  return zephrin::device::is_device_path(path);
}

}  // namespace zephrin::device
