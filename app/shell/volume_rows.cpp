/*
 * Turns the mount table into one row per block device. A first pass parses the lines, skips those
 * without a block device and groups the rest by kernel name in an ordered map, which fixes the row
 * order. A second pass asks udev for label and type, sysfs for the attachment and statvfs for the
 * sizes. An unreadable table gives no rows, while a failed lookup for one device falls back to a
 * default.
 */
#include "app/shell/volume_rows.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "app/shell/display_path.h"
#include "platform/disk_topology.h"
#include "zephrin/device/drives.h"

namespace kld::app {

namespace {

namespace fs = std::filesystem;
using kld::platform::SysfsRoots;

// The mount table is a kernel file of a few kilobytes; this bounds a broken one.
constexpr std::size_t MAX_MOUNTINFO_BYTES = 4 * 1024 * 1024;

struct Mounted {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string mount_point;
  std::string fs_type;
  bool system = false;
};

std::string filesystem_label(const SysfsRoots& roots, const Mounted& m) {
  auto type = kld::platform::udev_property(roots, m.major, m.minor, "ID_FS_TYPE");
  // The udev type goes first because the mount table names the driver: a volume mounted as ntfs3
  // with udev type ntfs shows as "NTFS".
  if (!type || type->empty()) return m.fs_type.empty() ? "Unknown" : m.fs_type;
  if (*type == "ntfs") return "NTFS";
  if (*type == "exfat") return "exFAT";
  if (*type == "vfat") {
    auto version = kld::platform::udev_property(roots, m.major, m.minor, "ID_FS_VERSION");
    if (version && (*version == "FAT12" || *version == "FAT16")) return *version;
    return "FAT32";
  }
  return *type;
}

// Removable by the disk's own flag, or attached through USB.
bool removable(const SysfsRoots& roots, const std::string& sysfs_dir) {
  fs::path disk_dir = sysfs_dir;
  std::error_code ec;
  // A partition's directory lies inside its disk's, and the removable flag belongs to the disk:
  // block/sdb/sdb1 becomes block/sdb.
  if (fs::exists(disk_dir / "partition", ec)) disk_dir = disk_dir.parent_path();
  if (kld::platform::read_number_attribute((disk_dir / "removable").string()).value_or(0) == 1)
    return true;
  auto device = kld::platform::device_path_of(roots, disk_dir.filename().string());
  return device &&
         zephrin::device::bus_kind_of_device_path(*device) == zephrin::device::BusKind::Usb;
}

}  // namespace

std::vector<VolumeSource> list_volume_sources(const VolumeQueryRoots& roots) {
  const auto table = kld::platform::read_small_file(roots.mountinfo, MAX_MOUNTINFO_BYTES);
  if (!table) return {};
  // One entry per device, by its kernel name; the first mount names it.
  std::map<std::string, Mounted> devices;
  std::map<std::string, std::string> dirs;
  std::string_view rest(*table);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    auto info = kld::platform::parse_mountinfo_line(line);
    // Major 0 marks file systems without a device of their own, such as a tmpfs at 0:45.
    if (!info || info->major == 0) continue;
    auto dir = kld::platform::sysfs_dir_of_numbers(roots.sysfs, info->major, info->minor);
    if (!dir) continue;  // not a block device
    const std::string kname = fs::path(*dir).filename().string();
    auto [it, fresh] = devices.try_emplace(kname);
    if (fresh) {
      it->second = Mounted{info->major, info->minor, info->mount_point, info->fs_type, false};
      dirs[kname] = *dir;
    }
    // Checked for repeated mounts too, so a device listed first at /home and later at / still
    // counts as system.
    if (info->mount_point == "/") it->second.system = true;
  }

  std::vector<VolumeSource> out;
  for (const auto& [kname, m] : devices) {
    const bool usb = removable(roots.sysfs, dirs[kname]);
    auto label = kld::platform::udev_property(roots.sysfs, m.major, m.minor, "ID_FS_LABEL");
    if (!label || label->empty()) label = usb ? "USB Drive" : "Local Disk";
    VolumeSource v;
    v.row.id = "volume-" + kname;
    v.row.name = to_display_path(*label + " (" + m.mount_point + ")");
    v.row.filesystem = to_display_path(filesystem_label(roots.sysfs, m));
    struct statvfs st {};
    if (::statvfs(m.mount_point.c_str(), &st) == 0) {
      // Block counts are in units of f_frsize: 16384 blocks of 4096 bytes give 67108864. The free
      // count includes blocks reserved for root.
      v.row.total = std::to_string(static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
      v.row.free = std::to_string(static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize);
    } else {
      v.row.total = "0";
    }
    // USB wins over system, so a root file system on a USB stick is "usb".
    v.row.kind = usb ? "usb" : m.system ? "system" : "disk";
    v.row.image = false;
    v.spec.path = roots.sysfs.dev + "/" + kname;
    v.spec.volume = true;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kld::app
