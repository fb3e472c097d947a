// How much memory the process can still take: the available physical memory
// and the available commit, for the memory reserve of scans, indexes and
// cache reads. The files read are rooted where the caller says, so tests can
// point the query at a fake /proc and cgroup tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kld::platform {

struct MemoryStatus {
  std::uint64_t available_physical = 0;  // bytes
  std::uint64_t available_commit = 0;    // bytes
  bool operator==(const MemoryStatus&) const = default;
};

struct MemoryStatusRoots {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";  // the cgroup v2 hierarchy
};

// Physical: MemAvailable, lowered to the headroom (memory.max less
// memory.current) of the process's cgroup v2 group and of each group above
// it that sets a limit. Commit: CommitLimit less Committed_AS under strict
// overcommit (vm.overcommit_memory 2), else the physical figure plus
// SwapFree. nullopt when /proc/meminfo (or, under strict overcommit, its
// commit lines) cannot be read: callers treat that as enough memory.
std::optional<MemoryStatus> query_memory_status(const MemoryStatusRoots& roots = {});

// The value of one "Key:   N kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key);

}  // namespace kld::platform
