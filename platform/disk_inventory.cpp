/*
 * Gathers facts about disks from sysfs, the udev properties and the mount table: mounted block
 * devices, a disk's partitions, and the PCIe link of an NVMe device. Text from sysfs and udev is
 * bounded and checked as UTF-8 before it is kept or parsed, and what cannot be read or parsed
 * becomes an absent value or a skipped entry. The link query resolves its starting node inside the
 * sysfs root and then climbs parent folders until one has a PCI class.
 */
#include "platform/disk_inventory.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/utf16.h"
#include "platform/disk_topology.h"

namespace kld::platform {
namespace fs = std::filesystem;

namespace {

// Inside the root, resolved; none for a link out of it or a loop.
std::optional<std::string> resolved_inside(const std::string& root, const std::string& path) {
  std::error_code ec;
  const auto r = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const auto p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const std::string rs = r.string(), ps = p.string();
  // The character after the prefix must be a slash: with root "/sys", the path "/sysother/a"
  // shares the prefix but has 'o' at index 4 and is refused.
  if (ps != rs &&
      !(ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 && ps[rs.size()] == '/'))
    return std::nullopt;
  return ps;
}

std::optional<std::uint32_t> small_decimal(std::string_view text) {
  // Nine digits give at most 999999999, which fits 32 bits, so the loop needs no overflow check.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// "0x010802" (any case of x and digits).
std::optional<std::uint32_t> hex_attribute(const std::optional<std::string>& text) {
  // Three to ten characters means the prefix and one to eight digits; eight digits of four bits
  // just fill the result.
  if (!text || text->size() < 3 || text->size() > 10 || (*text)[0] != '0' ||
      ((*text)[1] != 'x' && (*text)[1] != 'X'))
    return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 2; i < text->size(); ++i) {
    const char c = (*text)[i];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace

std::optional<std::string> read_text_attribute(const std::string& path) {
  auto text = read_small_file(path, MAX_ATTRIBUTE_BYTES + 1);
  // The limit counts the trailing newline, since the size is checked before it is removed. Reading
  // one byte past the limit lets a longer text be told from one that just fits.
  if (!text || text->size() > MAX_ATTRIBUTE_BYTES) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!kld::base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> udev_text(const SysfsRoots& roots, std::uint32_t major,
                                     std::uint32_t minor, std::string_view key) {
  auto v = udev_property(roots, major, minor, key);
  if (!v || v->size() > MAX_ATTRIBUTE_BYTES || !kld::base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::vector<BlockMount> read_block_mounts(const std::string& mountinfo_path) {
  std::vector<BlockMount> mounts;
  // The mount table is a kernel file: large machines have thousands of
  // lines, far below this ceiling.
  auto text = read_small_file(mountinfo_path, 16 * 1024 * 1024);
  if (!text) return mounts;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    auto m = parse_mountinfo_line(line);
    // Major 0 marks mounts without a block device number of their own, such as tmpfs or proc.
    if (!m || m->major == 0) continue;
    mounts.push_back({m->major, m->minor, std::move(m->mount_point)});
  }
  return mounts;
}

std::vector<PartitionFacts> list_partitions(const SysfsRoots& roots, const WholeDisk& disk,
                                            std::size_t limit) {
  std::vector<PartitionFacts> parts;
  std::error_code ec;
  fs::directory_iterator it(disk.sysfs_dir, ec), end;
  // An error while opening or advancing ends the loop, and the partitions found so far are still
  // returned.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string dir = disk.sysfs_dir + "/" + name;
    std::error_code e2;
    // The kernel puts this attribute only in partition folders, which sets them apart from others
    // here such as "queue".
    if (!fs::exists(dir + "/partition", e2)) continue;
    auto dev = read_attribute(dir + "/dev");
    if (!dev) continue;
    auto numbers = parse_dev_numbers(*dev);
    // Larger numbers are refused because the casts below would cut them to another device's
    // numbers.
    if (!numbers || numbers->first > 0xFFFFFFFF || numbers->second > 0xFFFFFFFF) continue;
    PartitionFacts p;
    p.name = name;
    p.major = static_cast<std::uint32_t>(numbers->first);
    p.minor = static_cast<std::uint32_t>(numbers->second);
    p.start = read_number_attribute(dir + "/start");
    if (auto ro = read_number_attribute(dir + "/ro")) p.read_only = *ro != 0;
    p.scheme = udev_text(roots, p.major, p.minor, "ID_PART_ENTRY_SCHEME");
    p.type = udev_text(roots, p.major, p.minor, "ID_PART_ENTRY_TYPE");
    p.flags = udev_text(roots, p.major, p.minor, "ID_PART_ENTRY_FLAGS");
    parts.push_back(std::move(p));
  }
  // An absent start sorts before any known one. Names break ties as text, so "sda10" comes before
  // "sda2".
  std::sort(parts.begin(), parts.end(), [](const PartitionFacts& a, const PartitionFacts& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.name < b.name;
  });
  // Cut only after sorting, so which partitions stay does not depend on the directory order.
  if (parts.size() > limit) parts.resize(limit);
  return parts;
}

std::optional<std::uint32_t> pcie_speed_code(std::string_view text) {
  // Older kernels write whole numbers without ".0".
  static constexpr std::array<std::string_view, 6> SPEEDS = {"2.5",  "5.0",  "8.0",
                                                             "16.0", "32.0", "64.0"};
  // The same index means the same speed in both tables. 2.5 has no whole form, and the check for
  // empty below keeps a text like " GT/s" from matching that gap.
  static constexpr std::array<std::string_view, 6> WHOLE = {"", "5", "8", "16", "32", "64"};
  const auto space = text.find(' ');
  // Only the four characters after the first space are compared, so "8.0 GT/s PCIe" passes; "8.0"
  // is at index 2 and gives code 3.
  if (space == std::string_view::npos || text.substr(space + 1, 4) != "GT/s") return std::nullopt;
  const auto number = text.substr(0, space);
  for (std::size_t i = 0; i < SPEEDS.size(); ++i)
    if (number == SPEEDS[i] || (!WHOLE[i].empty() && number == WHOLE[i]))
      return static_cast<std::uint32_t>(i + 1);
  return std::nullopt;
}

std::optional<PcieLinks> read_nvme_pcie_links(const SysfsRoots& roots,
                                              std::string_view device_path) {
  if (device_path.empty() || device_path.front() != '/' ||
      device_path.find('\0') != std::string_view::npos)
    return std::nullopt;
  // Resolving follows links and any "..", so a path leading out of the sysfs root is refused here.
  auto node = resolved_inside(roots.sysfs, roots.sysfs + std::string(device_path));
  if (!node) return std::nullopt;
  // A multipath namespace stands above its paths; the first path leads to
  // a controller.
  std::error_code ec;
  std::vector<std::string> paths;
  for (fs::directory_iterator it(*node + "/multipath", ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(it->path().string());
  if (!paths.empty()) {
    // Directory order is unspecified; sorting makes the choice of path repeatable.
    std::sort(paths.begin(), paths.end());
    node = resolved_inside(roots.sysfs, paths.front());
    if (!node) return std::nullopt;
  }
  auto root = resolved_inside(roots.sysfs, roots.sysfs);
  if (!root) return std::nullopt;
  std::string at = *node;
  for (std::size_t looked = 0; looked < MAX_PCI_WALK_NODES; ++looked) {
    // The nearest folder with a readable class decides. If it is not an NVMe controller the walk
    // ends, so the link of a bridge further up is not reported as the drive's.
    if (auto cls = hex_attribute(read_text_attribute(at + "/class"))) {
      if (*cls != NVME_CONTROLLER_CLASS) return std::nullopt;
      PcieLinks links;
      auto speed = [&](const char* a) -> std::optional<std::uint32_t> {
        auto t = read_text_attribute(at + "/" + a);
        return t ? pcie_speed_code(*t) : std::nullopt;
      };
      auto width = [&](const char* a) -> std::optional<std::uint32_t> {
        auto t = read_text_attribute(at + "/" + a);
        return t ? small_decimal(*t) : std::nullopt;
      };
      // Each value is read on its own, so a missing or unknown one leaves the others in place.
      links.current_speed = speed("current_link_speed");
      links.current_width = width("current_link_width");
      links.max_speed = speed("max_link_speed");
      links.max_width = width("max_link_width");
      return links;
    }
    const auto slash = at.rfind('/');
    // Stops below the root: with "/sys" (length 4), "/sys/devices/a" has its last slash at 12 and
    // climbs to "/sys/devices", whose slash at 4 ends the walk.
    if (slash == std::string::npos || slash <= root->size()) return std::nullopt;
    at.resize(slash);
  }
  return std::nullopt;
}

}  // namespace kld::platform
