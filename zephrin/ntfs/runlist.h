// Runlists (mapping pairs) of non-resident attributes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zephrin/ntfs/ntfs_error.h"

namespace zephrin::ntfs {

// `length` clusters from virtual cluster `vcn`: stored at `lcn` onward, or
// not stored at all (sparse, reads as zeros).
struct DataRun {
  std::uint64_t vcn = 0;
  std::uint64_t lcn = 0;  // 0 for a sparse run
  std::uint64_t length = 0;
  bool sparse = false;

  static DataRun allocated(std::uint64_t vcn, std::uint64_t lcn, std::uint64_t length) {
    return {vcn, lcn, length, false};
  }
  static DataRun hole(std::uint64_t vcn, std::uint64_t length) { return {vcn, 0, length, true}; }
  // vcn + length, saturating.
  std::uint64_t end_vcn() const { return length > UINT64_MAX - vcn ? UINT64_MAX : vcn + length; }
  bool operator==(const DataRun&) const = default;
};

// Decodes the runlist bytes of an attribute whose first VCN is `first_vcn`;
// every allocated run must end at or below `lcn_bound` (the volume's clusters).
NtfsResult<std::vector<DataRun>> decode_runlist(std::span<const std::uint8_t> bytes,
                                                std::uint64_t first_vcn, std::uint64_t lcn_bound);

// Number of runs whose first VCN is at most `vcn` (runs sorted by first VCN).
std::uint64_t run_index_for_vcn(std::span<const DataRun> runs, std::uint64_t vcn);

}  // namespace zephrin::ntfs
