// fuzz-deps: zephrin_exfat
// A whole volume: the input overwrites one region (boot sector, FAT, root
// directory, a subdirectory or the bitmap) of a small valid image, which is
// then opened, walked, scanned for owners and turned into candidates.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zephrin/exfat/candidate_source.h"
#include "zephrin/exfat/owner_scan.h"
#include "zephrin/exfat/exfat_test_support.h"

using namespace zephrin::exfat;

namespace {

testing::TestVolume base_image() {
  testing::TestVolume t;
  testing::FileSpec dir(u"dir", 10, 4096);
  dir.attributes = ATTR_DIRECTORY;
  t.add_file(testing::TestVolume::ROOT, dir);
  t.add_file(testing::TestVolume::ROOT, {u"live.txt", 12, 5000});
  testing::FileSpec gone(u"gone.bin", 20, 9000);
  gone.deleted = true;
  gone.flags = 1;
  t.add_file(testing::TestVolume::ROOT, gone);
  t.add_file(10, {u"inner.pdf", 30, 100});
  for (std::uint32_t c : {10, 12, 13, 30}) t.alloc(c);
  t.fat(10, 0xFFFFFFFF);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const testing::TestVolume base = base_image();
  testing::TestVolume t = base;
  const std::uint64_t regions[] = {0, std::uint64_t{t.fat_offset} * t.bps,
                                   t.cluster_offset(testing::TestVolume::ROOT), t.cluster_offset(10),
                                   t.cluster_offset(testing::TestVolume::BITMAP)};
  const std::uint64_t at = regions[data[0] % 5];
  for (std::size_t i = 1; i < size && at + i - 1 < t.bytes.size(); ++i)
    t.bytes[at + i - 1] = data[i];
  if (data[0] % 5 == 0) t.reseal_boot();
  auto volume = open_exfat_volume(t.source());
  if (!volume) return 0;
  (void)scan_exfat_owners(**volume, 512, {});
  auto source = ExFatCandidateSource::create({}, *volume, {}, {}, true);
  auto it = source->candidates();
  while (auto next = it->next()) {
    if (*next) (void)source->open_verified_layout(**next, true);
  }
  (void)source->slack_extents();
  (void)source->free_extents();
  (void)source->cluster_usage(0, UINT64_MAX);
  return 0;
}
