// How much memory the system can still give this process: available physical
// memory and available commit (the page-file side), as the memory admission
// checks ask it. Injectable roots so tests can point it at a fake tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kld::platform {

struct MemoryRoots {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
};

struct MemoryStatus {
  std::uint64_t available_physical = 0;
  std::uint64_t available_commit = 0;
  bool operator==(const MemoryStatus&) const = default;
};

// Long work keeps at least this much of both free.
inline constexpr std::uint64_t MEMORY_RESERVE_BYTES = 2'147'483'648;  // 2 GiB

// One "Key:   value kB" field of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> meminfo_field(std::string_view meminfo, std::string_view key);

// Physical: MemAvailable, lowered to the room left under every cgroup v2
// memory.max above this process. Commit: CommitLimit - Committed_AS under
// strict overcommit (vm.overcommit_memory 2), else physical + SwapFree.
// Nothing when /proc/meminfo cannot be read or lacks a field.
std::optional<MemoryStatus> read_memory_status(const MemoryRoots& roots = {});

// True when either kind is below MEMORY_RESERVE_BYTES; false otherwise and
// when the status cannot be read (an unreadable status does not stop work).
bool check_memory_reserve(const MemoryRoots& roots = {});

}  // namespace kld::platform
