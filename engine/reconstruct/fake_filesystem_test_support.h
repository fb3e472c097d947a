// A file system for the reconstruction tests and benchmark: its geometry
// as given, its allocation a set of live and unknown clusters.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "zephrin/fs/interfaces.h"

namespace kld::engine::reconstruct_test {

// A file system whose allocation is a set of allocated and unknown clusters
// (indices from the data area); everything else is free.
class FakeFileSystem final : public zephrin::fs::FileSystem {
 public:
  FakeFileSystem(std::uint32_t cluster, std::uint64_t data_offset, std::uint64_t clusters)
      : cluster_(cluster), data_(data_offset), clusters_(clusters) {}

  std::set<std::uint64_t> allocated;
  std::set<std::uint64_t> unknown;
  bool map = true;

  std::uint32_t cluster_size() const override { return cluster_; }
  std::uint64_t size_bytes() const override { return data_ + clusters_ * cluster_; }
  bool has_allocation_map() const override { return map; }
  std::uint64_t data_offset() const override { return data_; }
  std::optional<zephrin::fs::DirectoryOwnerScan> scan_directory_owners(
      std::uint64_t, const zephrin::fs::StopPredicate&) const override {
    return std::nullopt;
  }
  std::optional<zephrin::fs::OwnerQuery> scan_record_owners(
      const std::vector<zephrin::fs::Extent>&, const zephrin::fs::FileSystemObjectId&,
      std::uint64_t, const zephrin::fs::StopPredicate&,
      const zephrin::fs::StopPredicate&) const override {
    return std::nullopt;
  }
  zephrin::fs::FsResult<std::vector<zephrin::fs::Extent>> free_extents() const override {
    return std::vector<zephrin::fs::Extent>{};
  }
  zephrin::fs::ClusterUsage cluster_usage(std::uint64_t offset,
                                          std::uint64_t length) const override {
    zephrin::fs::ClusterUsage u;
    if (length == 0 || offset < data_) return u;
    for (std::uint64_t k = (offset - data_) / cluster_; k * cluster_ + data_ < offset + length;
         ++k) {
      if (k >= clusters_ || unknown.contains(k))
        ++u.unmapped;
      else if (allocated.contains(k))
        ++u.allocated;
      else
        ++u.free;
    }
    return u;
  }
  zephrin::fs::FsResult<std::optional<std::vector<zephrin::fs::Extent>>> slack_extents()
      const override {
    return std::optional<std::vector<zephrin::fs::Extent>>{};
  }

 private:
  std::uint32_t cluster_;
  std::uint64_t data_;
  std::uint64_t clusters_;
};

}  // namespace kld::engine::reconstruct_test
