// What a whole disk says of itself through sysfs and the udev database:
// vendor, product, serial, firmware, removable flag and its bus, coarse and
// fine. One reader for the drive list, the storage inventory and the health
// run, so all three name a disk alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sysfs.h"
#include "zephrin/device/drives.h"

namespace zephrin::device {

// The storage bus type, numbered as storage stacks number it (0 unknown ...
// 17 NVMe); its text is what the source list shows.
enum class StorageBusType : std::uint8_t {
  Unknown = 0,
  Scsi = 1,
  Atapi = 2,
  Ata = 3,
  Ieee1394 = 4,
  Ssa = 5,
  Fibre = 6,
  Usb = 7,
  Raid = 8,
  IScsi = 9,
  Sas = 10,
  Sata = 11,
  Sd = 12,
  Mmc = 13,
  Virtual = 14,
  FileBackedVirtual = 15,
  Spaces = 16,
  Nvme = 17,
};
inline constexpr std::array<std::string_view, 18> STORAGE_BUS_TYPE_TEXTS = {"Unknown",
                                                                            "SCSI",
                                                                            "ATAPI",
                                                                            "ATA",
                                                                            "1394",
                                                                            "SSA",
                                                                            "Fibre Channel",
                                                                            "USB",
                                                                            "RAID",
                                                                            "iSCSI",
                                                                            "SAS",
                                                                            "SATA",
                                                                            "SD",
                                                                            "MMC",
                                                                            "Virtual",
                                                                            "File Backed Virtual",
                                                                            "Storage Spaces",
                                                                            "NVMe"};
inline std::string_view storage_bus_type_text(StorageBusType t) {
  return STORAGE_BUS_TYPE_TEXTS[static_cast<std::size_t>(t)];
}

// The finer bus type of a disk from its coarse bus and its sysfs device path:
// SATA when its ATA link reports a speed, SAS under an end device, iSCSI
// under a session, SD or MMC by the card's type, file-backed for loop.
StorageBusType storage_bus_type_of(const kld::platform::SysfsRoots& roots,
                                   const kld::platform::WholeDisk& disk, BusKind coarse,
                                   std::string_view device_path);

struct DriveDescriptor {
  std::optional<std::string> vendor, product, serial, firmware;
  std::optional<bool> removable;
  BusKind bus = BusKind::Unknown;
  StorageBusType bus_type = StorageBusType::Unknown;
  std::optional<std::string> device_path;  // relative to the sysfs root
  bool operator==(const DriveDescriptor&) const = default;
};

// Every text through sanitize_descriptor_string; an over-long or non-UTF-8
// attribute is missing, never cut. The serial comes from
// "serial", "device/serial", the unit serial number page (device/vpd_pg80,
// past its 4-byte header) or udev's ID_SERIAL_SHORT, the firmware from
// device/firmware_rev or device/rev.
DriveDescriptor read_descriptor(const kld::platform::SysfsRoots& roots,
                                const kld::platform::WholeDisk& disk);

}  // namespace zephrin::device
