// Block-device facts from sysfs and the udev database, with injectable roots
// so tests can point the queries at a fake tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kld::platform {

struct SysfsRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string udev_data = "/run/udev/data";
};

// The most drives a listing reports.
inline constexpr std::size_t MAX_LISTED_DRIVES = 64;
// Attributes and udev records longer than this are cut (they are short texts).
inline constexpr std::size_t MAX_ATTRIBUTE_BYTES = 4096;
inline constexpr std::size_t MAX_UDEV_RECORD_BYTES = 65536;

// The project's disk number: (major << 20) | minor. Majors above 12 bits or
// minors above 20 bits have no number.
std::optional<std::uint32_t> disk_number(std::uint64_t major, std::uint64_t minor);

// How a text shown to the user names disk `disk`: "/dev/<name>" of the block
// device with those numbers, or "/dev/block/MAJ:MIN" (the kernel's own alias
// form) when no such device is known; never the bare number.
std::string disk_display_name(std::uint32_t disk, const SysfsRoots& roots = {});

// Reads at most `limit` bytes of a file; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path,
                                           std::size_t limit = MAX_ATTRIBUTE_BYTES);

// A sysfs attribute: the file's text with its one trailing newline removed.
std::optional<std::string> read_attribute(const std::string& path);

// An attribute holding an unsigned decimal number.
std::optional<std::uint64_t> read_number_attribute(const std::string& path);

// "MAJ:MIN" as written in a sysfs "dev" attribute.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_dev_numbers(const std::string& text);

struct WholeDisk {
  std::string name;  // kernel name, e.g. "sda" ("!" stands for "/" in nested names)
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t number = 0;  // disk_number(major, minor)
  std::string sysfs_dir;     // <sysfs>/block/<name>
  std::string dev_path;      // <dev>/<name> with "!" turned into "/"
};

// Whole-disk block devices under <sysfs>/block in ascending disk number, at
// most MAX_LISTED_DRIVES. Partitions are skipped, and so are loop, ram and
// zram devices of size 0 (nothing attached, nothing to read), as lsblk -d
// hides them. Entries without a readable "dev" attribute are skipped.
std::vector<WholeDisk> list_whole_disks(const SysfsRoots& roots);

// The sysfs device path of a disk relative to the sysfs root, resolved
// through its symlink (e.g. "/devices/pci0000:00/0000:00:02.0/virtio1/block/vda");
// nullopt when it cannot be resolved or lies outside the root.
std::optional<std::string> device_path_of(const SysfsRoots& roots, const std::string& name);

// The sysfs folder of a block device given by its numbers (partitions
// included): <sysfs>/dev/block/MAJ:MIN, resolved.
std::optional<std::string> sysfs_dir_of_numbers(const SysfsRoots& roots, std::uint64_t major,
                                                std::uint64_t minor);

// The sysfs folder of a block device given by its kernel name, through
// <sysfs>/class/block/<name>.
std::optional<std::string> sysfs_dir_of_name(const SysfsRoots& roots, const std::string& name);

// One property ("E:KEY=value" line) of the udev record of a block device.
std::optional<std::string> udev_property(const SysfsRoots& roots, std::uint32_t major,
                                         std::uint32_t minor, std::string_view key);

}  // namespace kld::platform
