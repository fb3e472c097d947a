/*
 * Reads block-device facts out of sysfs and the udev database as small text files and resolved
 * symlinks. The text readers build on each other: read_small_file fetches bytes, read_attribute
 * trims them, read_number_attribute parses them. A listing passes each entry's "dev" text through
 * parse_dev_numbers and disk_number, while the lookups by number or name resolve one link. Nothing
 * is cached, so each call sees the tree as it is then, and anything missing or malformed gives
 * nullopt, a skipped entry or a fallback name.
 */
#include "platform/sysfs.h"

#include <algorithm>
#include <filesystem>

#include "base/decimal.h"
#include "platform/file.h"

namespace kld::platform {

namespace fs = std::filesystem;

std::optional<std::uint32_t> disk_number(std::uint64_t major, std::uint64_t minor) {
  // Both limits are checked in 64 bits before narrowing; a minor of 1 << 20 would otherwise spill
  // into the major's bits.
  if (major >= (1u << 12) || minor >= (1u << 20)) return std::nullopt;
  // Example: 8:16 gives 8 * 1048576 + 16 = 8388624.
  return static_cast<std::uint32_t>((major << 20) | minor);
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> buf(limit);
  std::size_t got = 0;
  while (got < limit) {
    // A short read only moves got forward, and 0 bytes means end of file. A failure midway
    // discards what was already read.
    auto n = file->pread(got, std::span<std::uint8_t>(buf).subspan(got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
}

std::optional<std::string> read_attribute(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  // Only one newline goes, so "a\n\n" keeps its first. An empty file yields an empty string, not
  // nullopt.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<std::uint64_t> read_number_attribute(const std::string& path) {
  auto text = read_attribute(path);
  // A leading '+' is refused here, before the parser sees the text.
  if (!text || text->empty() || (*text)[0] == '+') return std::nullopt;
  return kld::base::parse_u64_decimal(*text);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_dev_numbers(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view maj(text.data(), colon);
  std::string_view min(text.data() + colon + 1, text.size() - colon - 1);
  // Both halves must be present: "8:16" gives {8, 16}, while "8:" and ":16" give nullopt.
  if (maj.empty() || min.empty() || maj[0] == '+' || min[0] == '+') return std::nullopt;
  auto a = kld::base::parse_u64_decimal(maj);
  auto b = kld::base::parse_u64_decimal(min);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Drivers whose idle devices exist with nothing behind them.
bool is_placeholder_driver(std::string_view name) {
  return starts_with(name, "loop") || starts_with(name, "ram") || starts_with(name, "zram");
}

std::optional<std::string> resolved(const std::string& path) {
  std::error_code ec;
  // canonical needs the path to exist, so nullopt also answers "no such device"; the error code
  // keeps filesystem errors from throwing.
  auto p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.string();
}

}  // namespace

std::vector<WholeDisk> list_whole_disks(const SysfsRoots& roots) {
  std::vector<WholeDisk> disks;
  const std::string block = roots.sysfs + "/block";
  std::error_code ec;
  fs::directory_iterator it(block, ec), end;
  // If the folder cannot be opened the loop never starts and the list is empty; an error while
  // advancing ends it with the disks found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name == "." || name == "..") continue;
    const std::string dir = block + "/" + name;
    // Kept apart from ec, which the loop condition tests: a failed lookup in one entry must not
    // end the whole listing.
    std::error_code e2;
    if (fs::exists(dir + "/partition", e2)) continue;
    auto dev = read_attribute(dir + "/dev");
    if (!dev) continue;
    auto numbers = parse_dev_numbers(*dev);
    if (!numbers) continue;
    auto number = disk_number(numbers->first, numbers->second);
    if (!number) continue;
    if (is_placeholder_driver(name)) {
      auto sectors = read_number_attribute(dir + "/size");
      // An unreadable size keeps the device; only a size known to be 0 hides it.
      if (sectors && *sectors == 0) continue;
    }
    WholeDisk d;
    d.name = name;
    d.major = static_cast<std::uint32_t>(numbers->first);
    d.minor = static_cast<std::uint32_t>(numbers->second);
    d.number = *number;
    d.sysfs_dir = dir;
    std::string node = name;
    // "cciss!c0d0" becomes "cciss/c0d0" in dev_path only; name and sysfs_dir keep the "!".
    std::replace(node.begin(), node.end(), '!', '/');
    d.dev_path = roots.dev + "/" + node;
    disks.push_back(std::move(d));
  }
  // Directory order is unspecified, so sorting must come before the cut for the lowest numbers to
  // survive it.
  std::stable_sort(disks.begin(), disks.end(),
                   [](const WholeDisk& a, const WholeDisk& b) { return a.number < b.number; });
  if (disks.size() > MAX_LISTED_DRIVES) disks.resize(MAX_LISTED_DRIVES);
  return disks;
}

std::string disk_display_name(std::uint32_t disk, const SysfsRoots& roots) {
  // Undoes disk_number: 8388624 >> 20 is 8, and its low 20 bits are 16.
  const std::uint32_t major = disk >> 20;
  const std::uint32_t minor = disk & ((1u << 20) - 1);
  const std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
  // The kernel's name for the device ("!" stands for "/" in nested names).
  if (auto dir = resolved(roots.sysfs + "/dev/block/" + numbers)) {
    std::string name = fs::path(*dir).filename().string();
    if (!name.empty() && name != "." && name != "..") {
      std::replace(name.begin(), name.end(), '!', '/');
      return "/dev/" + name;
    }
  }
  return "/dev/block/" + numbers;
}

std::optional<std::string> device_path_of(const SysfsRoots& roots, const std::string& name) {
  // The root is resolved too, since the prefix test below compares two canonical paths.
  auto root = resolved(roots.sysfs);
  auto dev = resolved(roots.sysfs + "/block/" + name);
  if (!root || !dev) return std::nullopt;
  // The '/' test stops a root of "/sys" from matching "/sysfoo/x". The result keeps its leading
  // slash.
  if (dev->size() <= root->size() || !starts_with(*dev, *root) || (*dev)[root->size()] != '/')
    return std::nullopt;
  return dev->substr(root->size());
}

std::optional<std::string> sysfs_dir_of_numbers(const SysfsRoots& roots, std::uint64_t major,
                                                std::uint64_t minor) {
  return resolved(roots.sysfs + "/dev/block/" + std::to_string(major) + ":" +
                  std::to_string(minor));
}

std::optional<std::string> sysfs_dir_of_name(const SysfsRoots& roots, const std::string& name) {
  // The name must be a single path component, or the lookup would leave class/block; nested names
  // are passed with "!".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::nullopt;
  return resolved(roots.sysfs + "/class/block/" + name);
}

std::optional<std::string> udev_property(const SysfsRoots& roots, std::uint32_t major,
                                         std::uint32_t minor, std::string_view key) {
  auto record =
      read_small_file(roots.udev_data + "/b" + std::to_string(major) + ":" + std::to_string(minor),
                      MAX_UDEV_RECORD_BYTES);
  if (!record) return std::nullopt;
  std::string_view rest(*record);
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // The length test keeps the index below in range and treats an empty value as absent. For key
    // ID_BUS, "E:ID_BUS=usb" has 12 characters, more than 6 + 3, has '=' at index 8 and yields
    // "usb". The '=' test keeps a key from matching a longer one that starts with it.
    if (line.size() > key.size() + 3 && starts_with(line, "E:") &&
        line.substr(2, key.size()) == key && line[2 + key.size()] == '=')
      return std::string(line.substr(3 + key.size()));
  }
  return std::nullopt;
}

}  // namespace kld::platform
