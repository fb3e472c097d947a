/*
 * Builds a disk's descriptor from what the kernel and udev publish about it. read_descriptor tries
 * the sources of a field in a fixed order and keeps the first usable text, with vendor, product,
 * serial and firmware all passing through sanitize_descriptor_string. It then looks up the device
 * path, derives the coarse bus from it and hands both to storage_bus_type_of, which refines the
 * bus from path components or further attributes. No error is reported: a missing or unusable
 * source leads to the next one or to a default.
 */
#include "zephrin/device/descriptor.h"

#include <filesystem>

#include "platform/disk_inventory.h"

namespace zephrin::device {
namespace {

using kld::platform::read_attribute;

// Three outcomes: a missing attribute and any text other than "1" or "0" both give nullopt, so an
// unknown flag is not mistaken for false.
std::optional<bool> read_flag(const std::string& path) {
  auto text = read_attribute(path);
  if (!text) return std::nullopt;
  if (*text == "1") return true;
  if (*text == "0") return false;
  return std::nullopt;
}

std::optional<std::string> attribute_text(const kld::platform::WholeDisk& disk,
                                          std::initializer_list<const char*> attributes) {
  // Order is priority. An attribute that exists but sanitises to nothing, such as one of blanks,
  // does not end the search; the next name is tried.
  for (const char* attribute : attributes) {
    if (auto raw = kld::platform::read_text_attribute(disk.sysfs_dir + "/" + attribute))
      if (auto text = sanitize_descriptor_string(*raw)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> udev_text(const kld::platform::SysfsRoots& roots,
                                     const kld::platform::WholeDisk& disk, std::string_view key) {
  if (auto raw = kld::platform::udev_text(roots, disk.major, disk.minor, key))
    return sanitize_descriptor_string(*raw);
  return std::nullopt;
}

// The unit serial number page: a 4-byte header whose last two bytes give the
// length of the serial that follows.
std::optional<std::string> vpd_serial(const kld::platform::WholeDisk& disk) {
  auto page = kld::platform::read_small_file(disk.sysfs_dir + "/device/vpd_pg80");
  if (!page || page->size() < 4) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>((*page)[i]); };
  if (b(1) != 0x80) return std::nullopt;
  // Big-endian: bytes 00 14 give 20, so the serial is bytes 4 to 23 of the page.
  const std::size_t length = (std::size_t{b(2)} << 8) | b(3);
  // The size check above keeps this subtraction from wrapping. A page that holds fewer bytes than
  // its header claims yields no serial rather than a cut one.
  if (length > page->size() - 4) return std::nullopt;
  return sanitize_descriptor_string(std::string_view(*page).substr(4, length));
}

// The "ataN" component of a device path, as N.
std::optional<std::string> ata_port(std::string_view device_path) {
  std::size_t at = 0;
  while ((at = device_path.find("/ata", at)) != std::string_view::npos) {
    at += 4;
    std::size_t end = at;
    while (end < device_path.size() && device_path[end] >= '0' && device_path[end] <= '9') ++end;
    // At least one digit and a whole component are required, so "/ata_link" is passed over and the
    // search resumes behind it.
    if (end > at && (end == device_path.size() || device_path[end] == '/'))
      return std::string(device_path.substr(at, end - at));
  }
  return std::nullopt;
}

// Tells a speed such as "6.0 Gbps" from a missing attribute or a word in its place, by the first
// character alone.
bool reads_a_speed(const std::optional<std::string>& text) {
  return text && !text->empty() && (*text)[0] >= '0' && (*text)[0] <= '9';
}

}  // namespace

StorageBusType storage_bus_type_of(const kld::platform::SysfsRoots& roots,
                                   const kld::platform::WholeDisk& disk, BusKind coarse,
                                   std::string_view device_path) {
  switch (coarse) {
    case BusKind::Nvme:
      return StorageBusType::Nvme;
    case BusKind::Usb:
      return StorageBusType::Usb;
    case BusKind::SdMmc: {
      auto type = read_attribute(disk.sysfs_dir + "/device/type");
      // A missing type attribute compares unequal too, so a card of unknown type counts as SD.
      if (type == "MMC") return StorageBusType::Mmc;
      return StorageBusType::Sd;
    }
    case BusKind::Ata: {
      // A SATA link reports its negotiated speed; a parallel one does not.
      if (auto port = ata_port(device_path)) {
        const std::string link = "link" + *port;
        if (reads_a_speed(read_attribute(roots.sysfs + "/class/ata_link/" + link + "/sata_spd")))
          return StorageBusType::Sata;
        // The path cut just behind the port component: ".../0000:00:17.0/ata1/host0/..." becomes
        // ".../0000:00:17.0/ata1". The link folder is looked for there when the class folder gave
        // no speed.
        const std::string dir(
            device_path.substr(0, device_path.find("/ata" + *port) + 4 + port->size()));
        if (reads_a_speed(
                read_attribute(roots.sysfs + dir + "/" + link + "/ata_link/" + link + "/sata_spd")))
          return StorageBusType::Sata;
      }
      return StorageBusType::Ata;
    }
    case BusKind::Scsi:
      if (device_path.find("/end_device-") != std::string_view::npos) return StorageBusType::Sas;
      if (device_path.find("/session") != std::string_view::npos) return StorageBusType::IScsi;
      return StorageBusType::Scsi;
    case BusKind::Virtual:
      if (disk.name.starts_with("loop")) return StorageBusType::FileBackedVirtual;
      return StorageBusType::Virtual;
    case BusKind::Other:
    case BusKind::Unknown:
      return StorageBusType::Unknown;
  }
  return StorageBusType::Unknown;
}

DriveDescriptor read_descriptor(const kld::platform::SysfsRoots& roots,
                                const kld::platform::WholeDisk& disk) {
  DriveDescriptor d;
  std::error_code ec;
  // Without the sysfs folder the descriptor stays at its defaults, and udev is not asked either.
  // The error_code overload keeps a failed check from throwing.
  if (!std::filesystem::is_directory(disk.sysfs_dir, ec)) return d;
  d.vendor = attribute_text(disk, {"device/vendor"});
  if (!d.vendor) d.vendor = udev_text(roots, disk, "ID_VENDOR");
  d.product = attribute_text(disk, {"device/model"});
  if (!d.product) d.product = udev_text(roots, disk, "ID_MODEL");
  d.serial = attribute_text(disk, {"serial", "device/serial"});
  if (!d.serial) d.serial = vpd_serial(disk);
  if (!d.serial) d.serial = udev_text(roots, disk, "ID_SERIAL_SHORT");
  d.firmware = attribute_text(disk, {"device/firmware_rev", "device/rev"});
  d.removable = read_flag(disk.sysfs_dir + "/removable");
  d.device_path = kld::platform::device_path_of(roots, disk.name);
  // Both bus fields depend on the path, so they stay Unknown together when it cannot be found.
  if (d.device_path) {
    d.bus = bus_kind_of_device_path(*d.device_path);
    d.bus_type = storage_bus_type_of(roots, disk, d.bus, *d.device_path);
  }
  return d;
}

}  // namespace zephrin::device
