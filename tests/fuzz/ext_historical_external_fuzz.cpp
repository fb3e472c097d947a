// fuzz-deps: kld_engine_ext
// The historical external walk over a hand-made slot and copy index: the
// first byte picks the block size and the metadata_csum feature, the next
// 256 bytes are the inode slot, four more the size; the rest are journal
// block copies, one block each, logged for the targets 2000, 2001, ... so
// that nodes the slot names there are found, and every other target is
// missing. A pointer into blocks 1-199 or the ring is an alias.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/history/ext_historical_external.h"
#include "engine/ext/volume/ext_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  if (size < 261) return 0;
  const std::uint32_t bs = (data[0] & 1) ? 4096 : 1024;
  const std::span<const std::uint8_t> slot(data + 1, 256);
  const std::uint64_t file_size = std::uint64_t{data[257]} | std::uint64_t{data[258]} << 8 |
                                  std::uint64_t{data[259]} << 16 | std::uint64_t{data[260]} << 24;
  ExtSuperblock sb;
  sb.block_size = bs;
  sb.first_data_block = bs == 1024 ? 1 : 0;
  sb.block_count = 1'000'000;
  sb.incompat = (data[0] & 2) ? INCOMPAT_EXTENTS : 0;
  sb.ro_compat = (data[0] & 4) ? RO_COMPAT_METADATA_CSUM : 0;
  const std::size_t copies = std::min<std::size_t>((size - 261) / bs, 64);
  JournalRing ring;
  ring.block_size = bs;
  ring.max_blocks = static_cast<std::uint32_t>(copies + 1);
  ring.bytes.assign(std::size_t{bs} * ring.max_blocks, 0);
  std::copy(data + 261, data + 261 + copies * bs, ring.bytes.begin() + bs);
  for (std::uint32_t i = 0; i < ring.max_blocks; ++i) ring.journal_blocks.push_back(900'000 + i);
  std::vector<ExtJournalCopy> logged(copies);
  for (std::size_t i = 0; i < copies; ++i) {
    logged[i].target_fs_block = decimal_text(2000 + i);
    logged[i].journal_block = static_cast<std::uint32_t>(i + 1);
    logged[i].escaped = (data[0] & 8) != 0 && i == 0;
  }
  const CopyIndex index = index_copies_by_target(logged);
  const std::vector<BlockRange> reserved = {{1, 200}};
  const StopCheck stop = [] { return false; };
  HistoricalAggregates agg;
  auto w =
      map_historical_external(sb, ring, reserved, index, slot, 12,
                              (data[0] & 16) ? "Directory" : "Regular file", file_size, stop, agg);
  if (w && w->complete) {
    std::uint64_t covered = 0;
    for (const auto& r : w->runs) covered += r.length;
    if (covered != file_size) __builtin_trap();
    if (w->accounted_i_blocks_bytes != w->recorded_i_blocks_bytes) __builtin_trap();
  }
  if (w && !w->complete && !w->runs.empty()) __builtin_trap();
  return 0;
}
