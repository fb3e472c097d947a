// fuzz-deps: zephrin_volume
// Partition detection over an in-memory source, then every entry opened as a
// slice with its first and last sectors read. The first byte chooses the
// disk: the input itself (bit 0 clear), or a small GPT disk with the input
// laid over its table sectors (bit 0 set; CRCs sealed again when bit 1 is
// set); and the logical sector size (4096 when bit 2 is set, else 512).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tests/fuzz/volume_disk_fuzz.h"
#include "zephrin/block/memory.h"
#include "zephrin/volume/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::volume;
  if (size < 1) return 0;
  std::vector<std::uint8_t> bytes;
  if (data[0] & 1) {
    auto d = volume_fuzz::gpt_disk();
    volume_fuzz::overlay(d, {data + 1, size - 1});
    if (data[0] & 2) volume_fuzz::reseal(d);
    bytes = std::move(d.b);
  } else {
    bytes.assign(data + 1, data + size);
  }
  zephrin::block::BlockGeometry geometry;
  geometry.logical_sector_size = (data[0] & 4) ? 4096 : 512;
  auto src =
      std::make_shared<const zephrin::block::MemorySource>(std::move(bytes), "fuzz.img", geometry);
  auto table = detect_partition_table(*src);
  if (!table) return 0;
  for (const VolumeWarning& w : table->warnings) (void)w.message();
  std::vector<std::uint8_t> buf(512);
  for (const PartitionEntry& e : table->entries) {
    auto slice = open_partition(e, src);
    if (!slice) continue;
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), (*slice)->len());
    (void)(*slice)->read_at(0, std::span(buf).first(n));
    (void)(*slice)->read_at((*slice)->len() - n, std::span(buf).first(n));
  }
  return 0;
}
