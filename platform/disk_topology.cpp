#include "platform/disk_topology.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "base/decimal.h"
#include "base/uuid.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace kld::platform {

namespace fs = std::filesystem;

std::string TopologyError::message() const {
  switch (kind_) {
    case Kind::NoBlockDevice:
      return "Cannot identify physical disk of " + path_ + ": file system has no block device";
    case Kind::Unreadable:
      return "Cannot identify physical disk of " + path_ + ": " + io_.with_code();
    case Kind::Query:
      return "Cannot resolve all physical disk extents: " + io_.with_code();
    case Kind::Invalid:
      return "Invalid disk topology";
  }
  return "Invalid disk topology";
}

namespace {

// "\040" and its kin back to bytes; anything else kept as it stands.
std::string unescape_octal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view d = text.substr(i + 1, 3);
      if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = text.find(sep, pos);
    out.push_back(
        text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || text[0] == '+') return std::nullopt;
  auto v = kld::base::parse_u64_decimal(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool is_memory_fs(std::string_view type) { return type == "tmpfs" || type == "ramfs"; }

class Walk {
 public:
  Walk(const SysfsRoots& roots, const std::string& mountinfo, std::string shown)
      : roots_(roots), mountinfo_(mountinfo), shown_(std::move(shown)) {}

  std::expected<void, TopologyError> object(int fd, std::size_t depth) {
    auto st = status_of_fd(fd);
    if (!st) return std::unexpected(TopologyError::unreadable(shown_, st.error()));
    // A device node's bytes are the device's own.
    if (st->kind == FileKind::BlockDevice) return device(st->rdev_major, st->rdev_minor, depth);
    if (st->dev_major != 0 && sysfs_dir_of_numbers(roots_, st->dev_major, st->dev_minor))
      return device(st->dev_major, st->dev_minor, depth);
    // No block device behind the number: the mount says what the file
    // system stands on, or nothing does.
    auto mount = find_mount(*st);
    if (!mount) return std::unexpected(mount.error());
    if (is_memory_fs(mount->fs_type)) {
      memory_ = true;
      return {};
    }
    if (mount->fs_type == "overlay") {
      const auto folders = overlay_folders(mount->super_options);
      if (folders.empty()) return std::unexpected(TopologyError::no_block_device(shown_));
      for (const auto& folder : folders)
        if (auto r = path(folder, depth + 1); !r) return r;
      return {};
    }
    if (auto dev = block_device_at(mount->source))
      return device(dev->first, dev->second, depth + 1);
    return std::unexpected(TopologyError::no_block_device(shown_));
  }

  std::expected<void, TopologyError> device(std::uint32_t major, std::uint32_t minor,
                                            std::size_t depth) {
    if (depth > MAX_TOPOLOGY_DEPTH) return std::unexpected(TopologyError::invalid());
    auto dir = sysfs_dir_of_numbers(roots_, major, minor);
    if (!dir) return std::unexpected(TopologyError::query(IoError::from_errno(ENOENT)));
    std::string whole = *dir;
    std::error_code ec;
    if (fs::exists(whole + "/partition", ec)) {
      whole = fs::path(whole).parent_path().string();
      auto numbers = read_dev(whole);
      if (!numbers) return std::unexpected(numbers.error());
      major = numbers->first;
      minor = numbers->second;
    }
    const auto key = std::pair{major, minor};
    if (done_.contains(key)) return {};
    if (!on_path_.insert(key).second) return std::unexpected(TopologyError::invalid());  // a cycle
    auto r = whole_device(whole, major, minor, depth);
    on_path_.erase(key);
    if (r) done_.insert(key);
    return r;
  }

  std::expected<PhysicalDisks, TopologyError> result() const {
    if (!disks_.empty())
      return PhysicalDisks::on(std::vector<std::uint32_t>(disks_.begin(), disks_.end()));
    if (memory_) return PhysicalDisks::memory_only();
    return std::unexpected(TopologyError::no_block_device(shown_));
  }

  // The mount that holds an object.
  std::expected<MountInfo, TopologyError> find_mount(const FileStatus& st) const {
    std::ifstream in(mountinfo_);
    if (!in) return std::unexpected(TopologyError::query(IoError::from_errno(errno ? errno : EIO)));
    std::optional<MountInfo> by_numbers;
    std::string line;
    while (std::getline(in, line)) {
      auto m = parse_mountinfo_line(line);
      if (!m) continue;
      if (st.mnt_id) {
        if (m->mount_id == *st.mnt_id) return *m;
      } else if (!by_numbers && m->major == st.dev_major && m->minor == st.dev_minor) {
        by_numbers = std::move(m);
      }
    }
    if (by_numbers) return *by_numbers;
    return std::unexpected(TopologyError::no_block_device(shown_));
  }

  // The numbers of the block device a mount source names, if it names one.
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> block_device_at(
      const std::string& source) {
    if (source.empty() || source[0] != '/') return std::nullopt;
    auto st = status_of_path(source, true);
    if (!st || st->kind != FileKind::BlockDevice) return std::nullopt;
    return std::pair{st->rdev_major, st->rdev_minor};
  }

 private:
  std::expected<void, TopologyError> path(const std::string& p, std::size_t depth) {
    if (depth > MAX_TOPOLOGY_DEPTH) return std::unexpected(TopologyError::invalid());
    UniqueFd fd;
    do {
      fd.reset(::open(p.c_str(), O_PATH | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd) return std::unexpected(TopologyError::unreadable(p, IoError::from_errno(errno)));
    return object(fd.get(), depth);
  }

  std::expected<std::pair<std::uint32_t, std::uint32_t>, TopologyError> read_dev(
      const std::string& dir) const {
    auto text = read_attribute(dir + "/dev");
    if (!text) return std::unexpected(TopologyError::query(IoError::from_errno(EIO)));
    auto numbers = parse_dev_numbers(*text);
    if (!numbers || numbers->first > UINT32_MAX || numbers->second > UINT32_MAX)
      return std::unexpected(TopologyError::invalid());
    return std::pair{static_cast<std::uint32_t>(numbers->first),
                     static_cast<std::uint32_t>(numbers->second)};
  }

  std::expected<void, TopologyError> whole_device(const std::string& dir, std::uint32_t major,
                                                  std::uint32_t minor, std::size_t depth) {
    std::error_code ec;
    if (fs::exists(dir + "/loop/backing_file", ec)) {
      auto backing = read_attribute(dir + "/loop/backing_file");
      if (!backing || backing->empty())
        return std::unexpected(TopologyError::query(IoError::from_errno(EIO)));
      return path(*backing, depth + 1);
    }
    std::vector<std::string> slaves;
    const std::string slaves_dir = dir + "/slaves";
    if (fs::is_directory(slaves_dir, ec)) {
      fs::directory_iterator it(slaves_dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        slaves.push_back(it->path().filename().string());
        if (slaves.size() > MAX_TOPOLOGY_DISKS) return std::unexpected(TopologyError::invalid());
      }
      if (ec) return std::unexpected(TopologyError::query(IoError::from_errno(ec.value())));
    }
    if (slaves.empty()) {
      auto number = disk_number(major, minor);
      if (!number) return std::unexpected(TopologyError::invalid());
      disks_.insert(*number);
      if (disks_.size() > MAX_TOPOLOGY_DISKS) return std::unexpected(TopologyError::invalid());
      return {};
    }
    for (const auto& name : slaves) {
      auto slave = sysfs_dir_of_name(roots_, name);
      if (!slave) return std::unexpected(TopologyError::query(IoError::from_errno(ENOENT)));
      auto numbers = read_dev(*slave);
      if (!numbers) return std::unexpected(numbers.error());
      if (auto r = device(numbers->first, numbers->second, depth + 1); !r) return r;
    }
    return {};
  }

  const SysfsRoots& roots_;
  const std::string& mountinfo_;
  std::string shown_;
  std::set<std::uint32_t> disks_;
  bool memory_ = false;
  std::set<std::pair<std::uint32_t, std::uint32_t>> on_path_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> done_;
};

// A fixed name space for the volume GUIDs made here.
const kld::base::Uuid& volume_name_space() {
  static const kld::base::Uuid ns =
      kld::base::uuid_v5(kld::base::kNamespaceDns, "volume.keldara.invalid");
  return ns;
}

}  // namespace

std::optional<MountInfo> parse_mountinfo_line(std::string_view line) {
  const auto fields = split(line, ' ');
  // id parent maj:min root mount-point options [optional...] - type source super
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 4 != fields.size()) return std::nullopt;
  MountInfo m;
  auto id = kld::base::parse_u64_decimal(fields[0]);
  const auto numbers = split(fields[2], ':');
  if (fields[0].empty() || fields[0][0] == '+' || !id || numbers.size() != 2) return std::nullopt;
  auto major = parse_u32(numbers[0]);
  auto minor = parse_u32(numbers[1]);
  if (!major || !minor) return std::nullopt;
  m.mount_id = *id;
  m.major = *major;
  m.minor = *minor;
  m.root = unescape_octal(fields[3]);
  m.mount_point = unescape_octal(fields[4]);
  m.fs_type = unescape_octal(fields[dash + 1]);
  m.source = unescape_octal(fields[dash + 2]);
  // Kept escaped: overlay_folders splits it before undoing the escapes.
  m.super_options = std::string(fields[dash + 3]);
  return m;
}

std::vector<std::string> overlay_folders(std::string_view super_options) {
  std::vector<std::string> upper;
  std::vector<std::string> lower;
  // Split before undoing escapes: a ',' inside a folder name is escaped.
  for (const auto option : split(super_options, ',')) {
    const std::size_t eq = option.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = option.substr(0, eq);
    const std::string value = unescape_octal(option.substr(eq + 1));
    if (key == "upperdir") {
      if (!value.empty()) upper.push_back(value);
    } else if (key == "lowerdir+" || key == "datadir+") {
      if (!value.empty()) lower.push_back(value);
    } else if (key == "lowerdir") {
      // Layers part at ':' (a doubled one before data-only layers); "\:"
      // stands for a ':' inside a name.
      std::string current;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ':') {
          current.push_back(':');
          ++i;
        } else if (value[i] == ':') {
          if (!current.empty()) lower.push_back(std::move(current));
          current.clear();
        } else {
          current.push_back(value[i]);
        }
      }
      if (!current.empty()) lower.push_back(std::move(current));
    }
  }
  upper.insert(upper.end(), lower.begin(), lower.end());
  return upper;
}

std::string volume_guid_text(std::string_view fs_uuid, std::uint32_t major, std::uint32_t minor) {
  if (kld::base::Uuid::parse(fs_uuid)) return std::string(fs_uuid);
  const std::string name = fs_uuid.empty()
                               ? "dev:" + std::to_string(major) + ":" + std::to_string(minor)
                               : "fs-uuid:" + std::string(fs_uuid);
  return kld::base::uuid_v5(volume_name_space(), name).to_string();
}

std::expected<PhysicalDisks, TopologyError> SysfsDiskTopology::disks_of(
    int fd, std::string_view shown) const {
  Walk walk(roots_, mountinfo_, std::string(shown));
  if (auto r = walk.object(fd, 0); !r) return std::unexpected(r.error());
  return walk.result();
}

std::expected<PhysicalDisks, TopologyError> SysfsDiskTopology::disks_of_device(
    std::uint32_t major, std::uint32_t minor, std::string_view shown) const {
  Walk walk(roots_, mountinfo_, std::string(shown));
  if (auto r = walk.device(major, minor, 0); !r) return std::unexpected(r.error());
  return walk.result();
}

std::expected<std::string, TopologyError> SysfsDiskTopology::volume_guid_of(
    int fd, std::string_view shown) const {
  auto st = status_of_fd(fd);
  if (!st) return std::unexpected(TopologyError::unreadable(std::string(shown), st.error()));
  std::uint32_t major = st->dev_major;
  std::uint32_t minor = st->dev_minor;
  if (major == 0 || !sysfs_dir_of_numbers(roots_, major, minor)) {
    // A FUSE or btrfs mount names its device as its source.
    Walk walk(roots_, mountinfo_, std::string(shown));
    if (auto mount = walk.find_mount(*st)) {
      if (auto dev = Walk::block_device_at(mount->source)) {
        major = dev->first;
        minor = dev->second;
      }
    }
  }
  const auto uuid = udev_property(roots_, major, minor, "ID_FS_UUID");
  return volume_guid_text(uuid.value_or(""), major, minor);
}

const DiskTopology& system_disk_topology() {
  static const SysfsDiskTopology topology;
  return topology;
}

}  // namespace kld::platform
