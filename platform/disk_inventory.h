// The storage facts of the machine that sysfs, the udev database and the
// mount table give without opening a disk: partitions with their table
// entries, mounts by device, disk flags and the PCI Express link of an NVMe
// controller. Every root is injectable so tests read fake trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysfs.h"

namespace kld::platform {

inline constexpr std::size_t MAX_INVENTORY_PARTITION_ROWS = 1024;
// The nodes looked at from a drive towards the root for its controller.
inline constexpr std::size_t MAX_PCI_WALK_NODES = 12;
// The class of an NVM Express controller: mass storage, non-volatile memory.
inline constexpr std::uint32_t NVME_CONTROLLER_CLASS = 0x010802;

// An attribute's whole text without its one trailing newline; none when it
// cannot be read, is longer than MAX_ATTRIBUTE_BYTES or is not UTF-8 (never
// cut).
std::optional<std::string> read_text_attribute(const std::string& path);

// One udev property, none when over-long or not UTF-8.
std::optional<std::string> udev_text(const SysfsRoots& roots, std::uint32_t major,
                                     std::uint32_t minor, std::string_view key);

// A block device mounted somewhere.
struct BlockMount {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string mount_point;
};
// Every mount of the table whose device number is not 0:N (block-backed or
// not: callers match the numbers they know).
std::vector<BlockMount> read_block_mounts(const std::string& mountinfo_path);

struct PartitionFacts {
  std::string name;  // kernel name
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::optional<std::uint64_t> start;  // in 512-byte sectors
  std::optional<bool> read_only;
  // From the udev record: the scheme ("gpt", "dos"), the type (a GUID or
  // "0x83") and the entry flags ("0x80", a 64-bit GPT attribute mask).
  std::optional<std::string> scheme;
  std::optional<std::string> type;
  std::optional<std::string> flags;
};
// The partitions of a disk in ascending start (then name), at most `limit`.
std::vector<PartitionFacts> list_partitions(const SysfsRoots& roots, const WholeDisk& disk,
                                            std::size_t limit = MAX_INVENTORY_PARTITION_ROWS);

// "2.5 GT/s ..." to "64.0 GT/s ..." as the generation 1 to 6; none else.
std::optional<std::uint32_t> pcie_speed_code(std::string_view text);

struct PcieLinks {
  std::optional<std::uint32_t> current_speed, current_width, max_speed, max_width;
  bool operator==(const PcieLinks&) const = default;
};
// The links of the NVMe controller of a drive whose sysfs device path (from
// the sysfs root) is given: from the drive (a multipath namespace through its
// first path) up at most MAX_PCI_WALK_NODES nodes to the first with a
// readable class, which must be NVME_CONTROLLER_CLASS. None otherwise, or
// when a link leads out of the root.
std::optional<PcieLinks> read_nvme_pcie_links(const SysfsRoots& roots,
                                              std::string_view device_path);

}  // namespace kld::platform
