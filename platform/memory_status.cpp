/*
 * Works out available physical memory and commit from the proc and cgroup trees named by
 * MemoryRoots. read_memory_status reads meminfo once, lowers MemAvailable by what cgroup_room
 * finds, and then derives commit by the overcommit mode. Missing cgroup data just leaves the
 * physical figure alone, while a missing meminfo field that is needed empties the whole result.
 * check_memory_reserve turns that result into a yes or no.
 */
#include "platform/memory_status.h"

#include <algorithm>

#include "base/checked.h"
#include "base/decimal.h"
#include "platform/sysfs.h"

namespace kld::platform {

namespace {

constexpr std::size_t MEMINFO_LIMIT = 65'536;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The cgroup v2 path of this process ("0::/path"), or nothing without one.
std::optional<std::string> own_cgroup(const MemoryRoots& roots) {
  auto text = read_small_file(roots.proc + "/self/cgroup");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Dropping three characters keeps the slash: "0::/box/job" gives "/box/job". A v1 line such as
    // "4:memory:/x" does not match.
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

// The least room left under memory.max of the cgroup and its ancestors.
std::optional<std::uint64_t> cgroup_room(const MemoryRoots& roots) {
  auto path = own_cgroup(roots);
  if (!path) return std::nullopt;
  // Stays empty until some level has a numeric limit, so "no limit" differs from "no room left"
  // (0).
  std::optional<std::uint64_t> room;
  std::string rel = *path;
  for (;;) {
    // Paths come from the kernel; a ".." would leave the cgroup tree.
    if (rel.find("/..") != std::string::npos) return room;
    const std::string dir = roots.cgroup + (rel == "/" ? "" : rel);
    const auto max = read_attribute(dir + "/memory.max");
    // "max" means this level sets no limit; the walk still goes on, since a parent may set one.
    if (max && *max != "max") {
      const auto limit = kld::base::parse_u64_decimal(trim(*max));
      const auto current = read_number_attribute(dir + "/memory.current");
      if (limit && current) {
        // Usage can stand above the limit, for example after the limit was lowered; the unsigned
        // difference would then wrap to a huge value.
        const std::uint64_t left = *limit > *current ? *limit - *current : 0;
        room = room ? std::min(*room, left) : left;
      }
    }
    if (rel == "/" || rel.empty()) return room;
    const auto slash = rel.rfind('/');
    // Goes up one level: "/box/job", "/box", "/". A slash at index 0 must give "/", because the
    // empty prefix would end the loop before the root is looked at.
    rel = slash == 0 ? std::string("/") : rel.substr(0, slash);
  }
}

}  // namespace

std::optional<std::uint64_t> meminfo_field(std::string_view meminfo, std::string_view key) {
  std::string_view rest = meminfo;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The colon right after the key makes the match exact: "Mem" does not find "MemTotal:". The
    // size test comes first so that the index stays inside the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view value = trim(line.substr(key.size() + 1));
    std::uint64_t scale = 1;
    // "3145728 kB" becomes 3145728 * 1024 = 3221225472 bytes. A value without the unit is returned
    // as it stands.
    if (value.ends_with(" kB")) {
      value = trim(value.substr(0, value.size() - 3));
      scale = 1024;
    }
    if (value.empty() || value.front() == '+') return std::nullopt;
    const auto n = kld::base::parse_u64_decimal(value);
    if (!n) return std::nullopt;
    // A product too large for 64 bits stays at the maximum instead of wrapping to a small number.
    return kld::base::saturating_mul(*n, scale);
  }
  return std::nullopt;
}

std::optional<MemoryStatus> read_memory_status(const MemoryRoots& roots) {
  const auto meminfo = read_small_file(roots.proc + "/meminfo", MEMINFO_LIMIT);
  if (!meminfo) return std::nullopt;
  const auto available = meminfo_field(*meminfo, "MemAvailable");
  if (!available) return std::nullopt;
  MemoryStatus status;
  status.available_physical = *available;
  if (const auto room = cgroup_room(roots))
    status.available_physical = std::min(status.available_physical, *room);
  const auto overcommit = read_attribute(roots.proc + "/sys/vm/overcommit_memory");
  // An unreadable mode takes the else branch, as any mode but 2 does.
  if (overcommit && trim(*overcommit) == "2") {
    const auto limit = meminfo_field(*meminfo, "CommitLimit");
    const auto committed = meminfo_field(*meminfo, "Committed_AS");
    if (!limit || !committed) return std::nullopt;
    status.available_commit = *limit > *committed ? *limit - *committed : 0;
  } else {
    const auto swap = meminfo_field(*meminfo, "SwapFree");
    if (!swap) return std::nullopt;
    // The physical figure is already lowered by the cgroup, so a tight cgroup lowers commit as
    // well: 1 GiB of room plus 1 GiB of free swap gives 2 GiB.
    status.available_commit = kld::base::saturating_add(status.available_physical, *swap);
  }
  return status;
}

bool check_memory_reserve(const MemoryRoots& roots) {
  const auto status = read_memory_status(roots);
  if (!status) return false;
  // Strictly below: exactly 2 GiB of either kind still passes.
  return status->available_physical < MEMORY_RESERVE_BYTES ||
         status->available_commit < MEMORY_RESERVE_BYTES;
}

}  // namespace kld::platform
