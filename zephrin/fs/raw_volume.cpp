#include "zephrin/fs/raw_volume.h"

namespace zephrin::fs {

ClusterUsage RawVolume::cluster_usage(std::uint64_t offset, std::uint64_t length) const {
  return count_cluster_usage(offset, length, 0, cluster_size_, std::nullopt,
                             [](std::uint64_t, std::uint64_t) { return std::uint64_t{0}; });
}

std::shared_ptr<RawVolume> new_raw_volume(const zephrin::block::BlockSource& source) {
  return std::make_shared<RawVolume>(source.len(), source.geometry().logical_sector_size);
}

}  // namespace zephrin::fs
