// fuzz-deps: zephrin_ntfs
// Runlist decoding on arbitrary bytes, with the first VCN and the cluster
// bound taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zephrin/ntfs/runlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t first_vcn = data[0];
  const std::uint64_t bound = std::uint64_t{1} << (data[1] % 64);
  auto runs = zephrin::ntfs::decode_runlist(std::span(data + 2, size - 2), first_vcn, bound);
  if (runs) (void)zephrin::ntfs::run_index_for_vcn(*runs, first_vcn + 3);
  return 0;
}
