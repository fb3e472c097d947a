// For tests: a file system whose geometry, allocation and owner scans are
// set by the test.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "zephrin/fs/interfaces.h"

namespace zephrin::fs::testing {

// `clusters` clusters of `cluster` bytes from `data_offset` (indices from the
// data area): those in `allocated` are in use, those in `unknown` have no map
// entry, the rest are free. Without `map` every cluster is unmapped. The owner
// scans answer what the test puts in `directory_owners` and `record_owners`.
class FakeFileSystem : public FileSystem {
 public:
  FakeFileSystem(std::uint32_t cluster, std::uint64_t data_offset, std::uint64_t clusters)
      : cluster_(cluster), data_(data_offset), clusters_(clusters) {}

  std::set<std::uint64_t> allocated;
  std::set<std::uint64_t> unknown;
  bool map = true;
  // The volume's size when it is not the end of the last cluster.
  std::optional<std::uint64_t> size;
  std::optional<DirectoryOwnerScan> directory_owners;
  OwnerScanOutcome record_owners;
  mutable std::uint64_t cluster_queries = 0;

  std::uint32_t cluster_size() const override { return cluster_; }
  std::uint64_t size_bytes() const override { return size.value_or(data_ + clusters_ * cluster_); }
  bool has_allocation_map() const override { return map; }
  std::uint64_t data_offset() const override { return data_; }
  std::optional<DirectoryOwnerScan> scan_directory_owners(std::uint64_t,
                                                          const StopPredicate&) const override {
    return directory_owners;
  }
  std::optional<OwnerQuery> scan_record_owners(const std::vector<Extent>&,
                                               const FileSystemObjectId&, std::uint64_t,
                                               const StopPredicate&,
                                               const StopPredicate&) const override {
    return record_owners.query;
  }
  OwnerScanOutcome scan_record_owners_outcome(const std::vector<Extent>&, const FileSystemObjectId&,
                                              std::uint64_t, const StopPredicate&,
                                              const StopPredicate&) const override {
    return record_owners;
  }
  FsResult<std::vector<Extent>> free_extents() const override {
    std::vector<Extent> out;
    if (!map) return out;
    for (std::uint64_t k = 0; k < clusters_; ++k) {
      if (allocated.contains(k) || unknown.contains(k)) continue;
      const std::uint64_t at = data_ + k * cluster_;
      if (!out.empty() && out.back().offset + out.back().length == at) {
        out.back().length += cluster_;
      } else {
        out.push_back({at, cluster_});
      }
    }
    return out;
  }
  ClusterUsage cluster_usage(std::uint64_t offset, std::uint64_t length) const override {
    ++cluster_queries;
    // Unknown clusters count as allocated to the shared rules; they are
    // taken back out as unmapped.
    std::uint64_t unknown_seen = 0;
    const std::optional<std::uint64_t> mapped = map ? std::optional(clusters_) : std::nullopt;
    auto usage = count_cluster_usage(offset, length, data_, cluster_, mapped,
                                     [&](std::uint64_t first, std::uint64_t count) {
                                       unknown_seen = in_range(unknown, first, count);
                                       std::uint64_t live = 0;
                                       for (auto k = allocated.lower_bound(first);
                                            k != allocated.end() && *k - first < count; ++k)
                                         live += !unknown.contains(*k);
                                       return live + unknown_seen;
                                     });
    usage.allocated -= unknown_seen;
    usage.unmapped += unknown_seen;
    return usage;
  }
  FsResult<std::optional<std::vector<Extent>>> slack_extents() const override {
    return std::optional<std::vector<Extent>>{};
  }

 private:
  static std::uint64_t in_range(const std::set<std::uint64_t>& s, std::uint64_t first,
                                std::uint64_t count) {
    std::uint64_t n = 0;
    for (auto k = s.lower_bound(first); k != s.end() && *k - first < count; ++k) ++n;
    return n;
  }

  std::uint32_t cluster_;
  std::uint64_t data_;
  std::uint64_t clusters_;
};

}  // namespace zephrin::fs::testing
