// fuzz-deps: kld_engine_ext
// Both mapping walks over a fake view: the first byte picks the walk and the
// block size, the next 60 bytes are the inode's inline area (an extent root
// or fifteen block pointers), four more the size in blocks; the rest is the
// volume the mapping nodes are read from. Every block reads as in use except
// where the input's last byte clears a group's bitmap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "engine/ext/volume/ext_layout.h"
#include "zephrin/block/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  if (size < 66) return 0;
  const bool extents = (data[0] & 1) != 0;
  const std::uint32_t bs = (data[0] & 2) ? 4096 : 1024;
  const std::span<const std::uint8_t> area(data + 1, 60);
  const std::uint64_t blocks = std::uint64_t{data[61]} | std::uint64_t{data[62]} << 8 |
                               std::uint64_t{data[63]} << 16 |
                               (std::uint64_t{data[64]} & 0x3F) << 24;
  std::vector<std::uint8_t> volume(data + 65, data + size);
  volume.resize(std::max<std::size_t>(volume.size(), 64 * bs));
  ExtSuperblock sb;
  sb.block_size = bs;
  sb.first_data_block = bs == 1024 ? 1 : 0;
  sb.block_count = volume.size() / bs;
  sb.blocks_per_group = 8 * 64;
  sb.groups =
      static_cast<std::uint32_t>((sb.block_count + sb.blocks_per_group - 1) / sb.blocks_per_group);
  sb.ro_compat = (data[0] & 4) ? RO_COMPAT_METADATA_CSUM : 0;
  ExtGroupSet groups;
  groups.descriptors.resize(sb.groups);
  const std::uint64_t first = sb.first_data_block;
  groups.reserved = {BlockRange{first, first + 2}};
  ExtBlockBitmaps census;
  for (std::uint32_t g = 0; g < sb.groups; ++g)
    census.emplace_back(std::vector<std::uint8_t>(bs, (data[size - 1] >> (g % 8)) & 1 ? 0 : 0xFF));
  zephrin::block::MemorySource src(std::move(volume));
  const StopCheck stop = [] { return false; };
  LayoutWalk w(src, sb, groups, stop, 512);
  w.logical_blocks = blocks;
  w.census = &census;
  w.live = (data[0] & 8) == 0;
  w.historical = !w.live;
  ExtResult<void> walked;
  if (extents) {
    kld::base::ByteReader rd(area);
    const std::uint16_t depth = rd.le16(6);
    (void)rd.ok();
    auto r = walk_extent_node(w, area, true, depth, 0, WALK_LOGICAL_END);
    if (!r) walked = std::unexpected(r.error());
  } else {
    walked = walk_legacy_block_map(w, area);
  }
  if (walked) {
    const std::uint64_t size_bytes = blocks * bs - (data[0] >> 4);
    auto m = finish_inode_mapping(w, !w.live, extents, size_bytes,
                                  (w.nodes.size() + w.mapped_blocks) * bs);
    if (m) (void)canonical_json([&](JsonOut& o) { write_json(o, *m); });
  }
  return 0;
}
