// The file system of a source with no recognised structure: one unmapped
// run of bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/interfaces.h"

namespace zephrin::fs {

class RawVolume final : public FileSystem {
 public:
  RawVolume(std::uint64_t length, std::uint32_t cluster_size)
      : length_(length), cluster_size_(cluster_size == 0 ? 1 : cluster_size) {}

  std::uint32_t cluster_size() const override { return cluster_size_; }
  std::uint64_t size_bytes() const override { return length_; }
  bool has_allocation_map() const override { return false; }
  std::uint64_t data_offset() const override { return 0; }
  std::optional<DirectoryOwnerScan> scan_directory_owners(std::uint64_t,
                                                          const StopPredicate&) const override {
    return std::nullopt;
  }
  std::optional<OwnerQuery> scan_record_owners(const std::vector<Extent>&,
                                               const FileSystemObjectId&, std::uint64_t,
                                               const StopPredicate&,
                                               const StopPredicate&) const override {
    return std::nullopt;
  }
  FsResult<std::vector<Extent>> free_extents() const override {
    return std::vector<Extent>{Extent{0, length_}};
  }
  ClusterUsage cluster_usage(std::uint64_t offset, std::uint64_t length) const override;
  FsResult<std::optional<std::vector<Extent>>> slack_extents() const override {
    return std::optional<std::vector<Extent>>{};
  }

  std::uint64_t length() const { return length_; }

 private:
  std::uint64_t length_;
  std::uint32_t cluster_size_;
};

// length = the source's length, cluster size = its logical sector size.
std::shared_ptr<RawVolume> new_raw_volume(const zephrin::block::BlockSource& source);

}  // namespace zephrin::fs
