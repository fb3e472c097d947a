// fuzz-deps: zephrin_volume
// One sector of arbitrary bytes: the file-system boot-sector test, the MBR
// parse and the plausibility of its slots on a small and on a huge source.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zephrin/volume/mbr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::volume;
  const std::span<const std::uint8_t> sector(data, size);
  (void)is_filesystem_boot_sector(sector);
  const auto mbr = parse_mbr_sector(sector);
  if (!mbr) return 0;
  (void)mbr->protective();
  (void)mbr_entries_plausible(*mbr, 0);
  (void)mbr_entries_plausible(*mbr, 2048);
  (void)mbr_entries_plausible(*mbr, UINT64_MAX);
  return 0;
}
