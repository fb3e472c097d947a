// fuzz-deps: zephrin_volume
// Extended boot-record chains: the input is the disk (whole sectors, at
// least two), and when its first byte is odd the MBR's first slot is made an
// extended container from LBA 1 to the end, so that the chain starts on the
// input's second sector. The entries found are then checked for bounds and
// overlaps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zephrin/volume/detect.h"
#include "zephrin/volume/mbr.h"
#include "zephrin/volume/volume_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::volume;
  using testing::Disk;
  using testing::SS;
  Disk d(std::max<std::size_t>((size + SS - 1) / SS, 2));
  std::copy(data, data + size, d.b.begin());
  if (size > 0 && (data[0] & 1)) {
    d.slot(0, 0, 0, 0x0F, 1, static_cast<std::uint32_t>(d.sectors() - 1));
    d.signature(0);
  }
  const auto mbr = parse_mbr_sector(d.sector(0));
  if (!mbr) return 0;
  const auto src = d.source();
  std::vector<VolumeWarning> warnings;
  auto entries = read_extended_partitions(src, *mbr, SS, d.sectors(), warnings);
  validate_partition_bounds(entries, src.len(), warnings);
  for (const VolumeWarning& w : warnings) (void)w.message();
  return 0;
}
