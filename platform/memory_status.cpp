#include "platform/memory_status.h"

#include <algorithm>

#include "base/checked.h"
#include "base/decimal.h"
#include "platform/sysfs.h"

namespace kld::platform {

namespace {

// The group directories cgroup v2 nests are bounded in depth; more than this
// is not a layout a system makes.
constexpr int MAX_GROUP_LEVELS = 64;
constexpr std::size_t MEMINFO_LIMIT = 65'536;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The process's group in the cgroup v2 hierarchy: the path of its "0::" line.
std::optional<std::string> own_group(const MemoryStatusRoots& roots) {
  auto text = read_small_file(roots.proc + "/self/cgroup", MEMINFO_LIMIT);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

// The smallest headroom of the group and its ancestors that set a limit.
std::optional<std::uint64_t> group_headroom(const MemoryStatusRoots& roots) {
  auto group = own_group(roots);
  if (!group || group->find("..") != std::string::npos) return std::nullopt;
  std::optional<std::uint64_t> least;
  std::string path = *group;
  for (int level = 0; level < MAX_GROUP_LEVELS && !path.empty() && path != "/"; ++level) {
    const std::string dir = roots.cgroup + path;
    auto max = read_attribute(dir + "/memory.max");
    auto current = read_number_attribute(dir + "/memory.current");
    if (max && current) {
      if (auto limit = kld::base::parse_u64_decimal(trim(*max))) {
        const std::uint64_t room = *limit > *current ? *limit - *current : 0;
        least = least ? std::min(*least, room) : room;
      }
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.resize(slash);
  }
  return least;
}

}  // namespace

std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
  std::string_view rest = meminfo;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view value = trim(line.substr(key.size() + 1));
    std::uint64_t unit = 1;
    if (value.ends_with(" kB")) {
      value = trim(value.substr(0, value.size() - 3));
      unit = 1024;
    }
    auto n = kld::base::parse_u64_decimal(value);
    if (!n) return std::nullopt;
    return kld::base::checked_mul(*n, unit);
  }
  return std::nullopt;
}

std::optional<MemoryStatus> query_memory_status(const MemoryStatusRoots& roots) {
  auto meminfo = read_small_file(roots.proc + "/meminfo", MEMINFO_LIMIT);
  if (!meminfo) return std::nullopt;
  auto available = meminfo_value(*meminfo, "MemAvailable");
  if (!available) return std::nullopt;
  MemoryStatus status;
  status.available_physical = *available;
  if (auto room = group_headroom(roots)) {
    status.available_physical = std::min(status.available_physical, *room);
  }
  auto mode = read_number_attribute(roots.proc + "/sys/vm/overcommit_memory");
  if (mode && *mode == 2) {
    auto limit = meminfo_value(*meminfo, "CommitLimit");
    auto committed = meminfo_value(*meminfo, "Committed_AS");
    if (!limit || !committed) return std::nullopt;
    status.available_commit = *limit > *committed ? *limit - *committed : 0;
  } else {
    const std::uint64_t swap = meminfo_value(*meminfo, "SwapFree").value_or(0);
    status.available_commit = kld::base::saturating_add(status.available_physical, swap);
  }
  return status;
}

}  // namespace kld::platform
