// fuzz-deps: zephrin_fat
// A whole FAT volume: a small valid FAT12 image with files, a directory and
// deletions, overlaid with the input (from byte 0 when the first input byte
// is odd, else after the boot sector), then opened, walked, planned, listed
// as candidates, owner-scanned and asked for free space and slack.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/fat_sample_volume.h"
#include "zephrin/block/memory.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/owner_scan.h"
#include "zephrin/fat/plan.h"
#include "zephrin/fat/table.h"
#include "zephrin/fat/walk.h"

using namespace zephrin::fat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> base = kld::fuzz::fat_sample_volume();
  std::vector<std::uint8_t> image = base;
  const std::size_t at = size > 0 && (data[0] & 1) ? 0 : 512;
  for (std::size_t i = 1; i < size && at + i - 1 < image.size(); ++i) image[at + i - 1] = data[i];
  auto source = std::make_shared<zephrin::block::MemorySource>(std::move(image));
  auto volume = open_fat_volume(source);
  if (!volume) return 0;
  const FatVolume& v = **volume;
  (void)fat_free_extents(v);
  (void)fat_cluster_allocation(v, v.boot.data_offset, 1 << 20);
  (void)scan_fat_owners(v, 512, {});
  (void)fat_slack_extents(v);
  if (auto walk = walk_fat_tree(v)) {
    for (std::size_t i = 0; i < walk->items().size() && i < 64; ++i) {
      const FatWalkEntry e = walk->entry(i);
      (void)fat_file_extents(v, e.entry);
      if (e.entry.deleted) (void)find_deleted_fat_entry(v, e.entry.entry_offset);
    }
  }
  auto candidates = FatCandidateSource::create(*volume, FatCandidateSettings{});
  auto it = candidates->candidates();
  for (int n = 0; n < 64; ++n) {
    auto c = it->next();
    if (!c) break;
    if (*c) (void)candidates->open_verified(**c);
  }
  return 0;
}
