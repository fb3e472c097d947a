// fuzz-deps: kld_engine_ext
// One inode slot of arbitrary bytes decoded as allocated and as free, with
// and without metadata checksums, and its JSON.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/volume/ext_inode.h"
#include "zephrin/block/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  if (size < 2) return 0;
  ExtSuperblock sb;
  sb.block_size = 1024;
  sb.block_count = 8192;
  sb.inodes = 2048;
  sb.inodes_per_group = 2048;
  sb.inode_size = (data[0] & 1) ? 256 : 128;
  sb.incompat = INCOMPAT_FILETYPE | INCOMPAT_EXTENTS;
  sb.ro_compat = (data[0] & 2) ? RO_COMPAT_METADATA_CSUM : 0;
  sb.checksum_seed = 0x1234;
  ExtGroupDescriptor desc;
  desc.inode_table = 100;
  desc.inode_table_blocks = 512;
  std::vector<std::uint8_t> slot(sb.inode_size, 0);
  std::copy(data + 2, data + std::min<std::size_t>(size, slot.size() + 2), slot.begin());
  std::vector<std::uint8_t> bitmap(1024, data[1]);
  // The slot is given, so the source is never read.
  zephrin::block::MemorySource src(std::vector<std::uint8_t>(1024));
  const StopCheck stop = [] { return false; };
  for (std::uint32_t number : {2u, 12u, 13u}) {
    auto r = decode_ext_inode(src, sb, number, desc, std::span<const std::uint8_t>(bitmap), 512,
                              stop, std::span<const std::uint8_t>(slot));
    if (r) (void)canonical_json([&](JsonOut& o) { write_json(o, *r); });
  }
  return 0;
}
