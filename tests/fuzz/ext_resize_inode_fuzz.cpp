// fuzz-deps: kld_engine_ext
// The resize inode check over a fake 1 KiB-block volume of four groups of
// 256 blocks, every block of groups 0 to 2 in use: the first 128 input bytes are inode 7's
// slot, the first byte after them the reserved descriptor block count, the
// rest the volume (its root and reserved descriptor blocks among them).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/inspection/ext_inspection.h"
#include "zephrin/block/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  if (size < 129) return 0;
  ExtSuperblock sb;
  sb.block_size = 1024;
  sb.first_data_block = 1;
  sb.blocks_per_group = 256;
  sb.groups = 4;
  sb.block_count = 1 + 4 * 256;
  sb.descriptor_size = 32;
  sb.compat = COMPAT_RESIZE_INODE;
  sb.ro_compat = RO_COMPAT_SPARSE_SUPER;
  sb.reserved_descriptor_blocks = data[128];
  std::vector<std::uint8_t> volume(data + 129, data + size);
  volume.resize(sb.block_count * sb.block_size);
  ExtInodeRecord inode;
  inode.number = 7;
  inode.kind = std::string(KIND_REGULAR);
  inode.links = 1;
  inode.raw = std::vector<std::uint8_t>(data, data + 128);
  // Superblock and descriptor copies (and their reservations) in groups 0, 1 and 3.
  const std::uint64_t copy = 2 + sb.reserved_descriptor_blocks;
  std::vector<BlockRange> reserved;
  for (std::uint64_t g : {0, 1, 3})
    reserved.push_back({1 + g * 256, 1 + g * 256 + std::min<std::uint64_t>(copy, 256)});
  ExtBlockBitmaps bitmaps(4, std::vector<std::uint8_t>(1024, 0xFF));
  // Group 3 block-uninitialised: its copy is taken on the flag, not a bitmap.
  std::vector<ExtGroupDescriptor> descriptors(4);
  descriptors[3].flags = BG_BLOCK_UNINIT;
  bitmaps[3].reset();
  zephrin::block::MemorySource src(std::move(volume));
  const StopCheck stop = [] { return false; };
  (void)validate_resize_inode(src, sb, reserved, descriptors, bitmaps, inode, stop);
  return 0;
}
