// fuzz-deps: kld_engine_ext
// The transaction scan over a ring of 1 KiB blocks taken from the input: the
// first byte picks the journal features (revoke, 64-bit, checksum v2 or v3),
// the next four the journal's sequence, the rest the log blocks after the
// superblock (at most 256 of them). The ring's blocks lie at volume blocks
// 100 onwards of a 100,000-block volume.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/journal/ext_journal_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  if (size < 5 + 1024) return 0;
  constexpr std::uint32_t bs = 1024;
  const std::size_t blocks = std::min<std::size_t>(256, (size - 5) / bs) + 1;
  JournalRing ring;
  ring.block_size = bs;
  ring.max_blocks = static_cast<std::uint32_t>(blocks);
  ring.first = 1;
  static constexpr std::uint32_t kFeatures[] = {0, 0x1, 0x2, 0x3, 0x9, 0xB, 0x11, 0x13};
  ring.incompat = kFeatures[data[0] % 8];
  ring.sequence = std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 |
                  std::uint32_t{data[3]} << 8 | data[4];
  for (std::size_t i = 0; i < 16; ++i) ring.uuid[i] = static_cast<std::uint8_t>(i + 1);
  ring.target_first = 1;
  ring.target_end = 100'000;
  ring.bytes.assign(blocks * bs, 0);
  std::copy(data + 5, data + 5 + (blocks - 1) * bs, ring.bytes.begin() + bs);
  for (std::size_t i = 0; i < blocks; ++i) {
    ring.block_offsets.push_back((100 + i) * bs);
    ring.journal_blocks.push_back(100 + i);
  }
  const StopCheck stop = [] { return false; };
  auto report = validate_journal_chain(ring, stop);
  if (report) (void)canonical_json([&](JsonOut& o) { write_json(o, *report); });
  return 0;
}
