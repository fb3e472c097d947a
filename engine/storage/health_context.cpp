#include "engine/storage/health_context.h"

namespace kld::engine {

std::optional<std::uint32_t> physical_drive_number(const SourceSpec& spec,
                                                   const kld::platform::SysfsRoots& roots) {
  const bool special = spec.image || spec.volume || spec.virtual_partition || spec.split ||
                       spec.vhd || spec.vhdx || spec.vmdk || spec.ewf || spec.mapped_acquisition ||
                       spec.mapped_acquisition_digest;
  if (special) return std::nullopt;
  const std::string prefix = roots.dev + "/";
  if (!spec.path.starts_with(prefix) || spec.path.size() == prefix.size()) return std::nullopt;
  // The node's name as the kernel lists its whole disks; a partition or any
  // other node is not listed there.
  for (const auto& disk : kld::platform::list_whole_disks(roots))
    if (disk.dev_path == spec.path) return disk.number;
  return std::nullopt;
}

}  // namespace kld::engine
