// Which physical disks hold a file system object, and the name of its
// volume. The kernel's device numbers lead through sysfs to the whole disks
// underneath: a partition to its disk, device-mapper and md devices through
// their slaves, a loop device through its backing file, a FUSE mount whose
// source is a block device through that device, an overlay through its
// folders. tmpfs and ramfs hold no disk at all; that answer is kept apart from
// "unknown", which is always an error: an unresolved object is never given a
// made-up disk, nor a virtual device number read as a disk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/sysfs.h"

namespace kld::platform {

// Recursion through slaves, loop backing files and overlay folders.
inline constexpr std::size_t MAX_TOPOLOGY_DEPTH = 16;
inline constexpr std::size_t MAX_TOPOLOGY_DISKS = 1024;

// The disks under an object: a non-empty ascending set of disk numbers, or
// memory only (tmpfs, ramfs). Never empty otherwise.
class PhysicalDisks {
 public:
  static PhysicalDisks memory_only() { return PhysicalDisks({}); }
  // `disks` ascending, each once, not empty.
  static PhysicalDisks on(std::vector<std::uint32_t> disks) {
    return PhysicalDisks(std::move(disks));
  }
  bool is_memory_only() const { return disks_.empty(); }
  const std::vector<std::uint32_t>& disks() const { return disks_; }
  bool operator==(const PhysicalDisks&) const = default;

 private:
  explicit PhysicalDisks(std::vector<std::uint32_t> disks) : disks_(std::move(disks)) {}
  std::vector<std::uint32_t> disks_;
};

class TopologyError {
 public:
  enum class Kind : std::uint8_t {
    NoBlockDevice,  // "Cannot identify physical disk of {path}: file system has no block device"
    Unreadable,     // "Cannot identify physical disk of {path}: {e}"
    Query,          // "Cannot resolve all physical disk extents: {e}"
    Invalid,        // "Invalid disk topology"
  };
  static TopologyError no_block_device(std::string path) {
    return TopologyError(Kind::NoBlockDevice, std::move(path), {});
  }
  static TopologyError unreadable(std::string path, IoError e) {
    return TopologyError(Kind::Unreadable, std::move(path), std::move(e));
  }
  static TopologyError query(IoError e) { return TopologyError(Kind::Query, {}, std::move(e)); }
  static TopologyError invalid() { return TopologyError(Kind::Invalid, {}, {}); }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::string message() const;

 private:
  TopologyError(Kind kind, std::string path, IoError io)
      : kind_(kind), path_(std::move(path)), io_(std::move(io)) {}
  Kind kind_;
  std::string path_;
  IoError io_;
};

class DiskTopology {
 public:
  virtual ~DiskTopology() = default;
  // The disks under the object a descriptor (O_PATH ones too) stands for;
  // `shown` is its path as messages name it.
  virtual std::expected<PhysicalDisks, TopologyError> disks_of(int fd,
                                                               std::string_view shown) const = 0;
  // The 36-character GUID text of the volume that holds the object.
  virtual std::expected<std::string, TopologyError> volume_guid_of(
      int fd, std::string_view shown) const = 0;
};

class SysfsDiskTopology final : public DiskTopology {
 public:
  explicit SysfsDiskTopology(SysfsRoots roots = {}, std::string mountinfo = "/proc/self/mountinfo")
      : roots_(std::move(roots)), mountinfo_(std::move(mountinfo)) {}

  std::expected<PhysicalDisks, TopologyError> disks_of(int fd,
                                                       std::string_view shown) const override;
  std::expected<std::string, TopologyError> volume_guid_of(int fd,
                                                           std::string_view shown) const override;
  // The disks under one block device (partition, dm, md, loop, whole disk).
  std::expected<PhysicalDisks, TopologyError> disks_of_device(std::uint32_t major,
                                                              std::uint32_t minor,
                                                              std::string_view shown) const;

 private:
  SysfsRoots roots_;
  std::string mountinfo_;
};

// The machine's own topology.
const DiskTopology& system_disk_topology();

// One line of /proc/self/mountinfo, its texts with their octal escapes undone.
struct MountInfo {
  std::uint64_t mount_id = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::string super_options;  // still escaped (see overlay_folders)
};
// nullopt for a line that does not have the kernel's shape.
std::optional<MountInfo> parse_mountinfo_line(std::string_view line);

// The folders an overlay mount stacks (upperdir, then lowerdir entries in
// order), from its super options; ':' inside a name is written "\:".
std::vector<std::string> overlay_folders(std::string_view super_options);

// The GUID text of a volume: the file system's UUID when it is a UUID, else a
// name-based (version 5) UUID of what names the volume.
std::string volume_guid_text(std::string_view fs_uuid, std::uint32_t major, std::uint32_t minor);

}  // namespace kld::platform
