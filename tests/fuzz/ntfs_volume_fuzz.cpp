// fuzz-deps: zephrin_ntfs
// A whole volume from arbitrary bytes: opening, the deleted-record listing
// with its content checks, free space, slack and one owner-scan step.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/ntfs/undelete.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::ntfs;
  auto src = std::make_shared<const zephrin::block::MemorySource>(
      std::vector<std::uint8_t>(data, data + size));
  auto volume = open_ntfs_volume(src);
  if (!volume) return 0;
  auto source = load_ntfs_bitmap(*volume, {});
  auto it = source->candidates();
  for (int i = 0; i < 64; ++i) {
    auto c = it->next();
    if (!c) break;
    if (*c) {
      if (auto s = source->open_verified(**c)) {
        std::vector<std::uint8_t> buf(4096);
        (void)(*s)->read(buf);
      }
    }
  }
  (void)source->free_extents();
  (void)source->slack_extents();
  (void)source->cluster_usage(0, source->size_bytes());
  (void)source->scan_record_owners_outcome({{0, 4096}}, zephrin::fs::NtfsObject{}, 64, {}, {});
  return 0;
}
