// fuzz-deps: kld_engine_ext
// Descriptors, bitmaps, inode slots and the live directory walk of a volume
// made of the input bytes: the superblock from the input, every group
// observed, the first inodes of each decoded, then the walk from the root.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/volume/ext_directory_walk.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "zephrin/block/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  zephrin::block::MemorySource src(std::vector<std::uint8_t>(data, data + size));
  const StopCheck stop = [] { return false; };
  auto sb = read_ext_superblock(src, stop);
  if (!sb || !*sb) return 0;
  auto set = read_group_descriptors(src, **sb, stop);
  if (!set) return 0;
  InodePageCache cache;
  std::uint32_t pages = 0;
  for (std::uint32_t g = 0; g < (*sb)->groups && g < 64; ++g) {
    auto o = observe_group(src, **sb, g, set->descriptors[g], set->reserved, stop);
    if (!o) continue;
    std::optional<std::span<const std::uint8_t>> bitmap;
    if (o->inode_bitmap) bitmap = std::span<const std::uint8_t>(*o->inode_bitmap);
    for (std::uint32_t i = 0; i < 16 && i < (*sb)->inodes_per_group; ++i) {
      const std::uint64_t number = std::uint64_t{g} * (*sb)->inodes_per_group + i + 1;
      if (number > (*sb)->inodes) break;
      auto slot = read_inode_table_slot(cache, src, **sb, set->descriptors[g], g, i, pages, stop);
      auto r = decode_ext_inode(
          src, **sb, static_cast<std::uint32_t>(number), set->descriptors[g], bitmap, 0, stop,
          slot ? std::optional<std::span<const std::uint8_t>>(*slot) : std::nullopt);
      if (r) (void)canonical_json([&](JsonOut& j) { write_json(j, *r); });
    }
  }
  if (auto walk = walk_live_directories(src, 0, **sb, *set, stop))
    (void)canonical_json([&](JsonOut& o) { write_json(o, *walk); });
  return 0;
}
