// fuzz-deps: kld_engine_ext
// The JBD2 superblock check: the first byte picks the block size (1, 2 or 4
// KiB) and the expected block count, the next 16 bytes are the volume UUID,
// the rest is the block (zero-padded or cut to the block size, or kept short
// when the first byte's top bit is set).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/journal/ext_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  if (size < 17) return 0;
  const std::uint32_t bs = 1024u << (data[0] % 3);
  const std::uint64_t expected = static_cast<std::uint64_t>((data[0] >> 2) & 0x1F) << 6;
  std::array<std::uint8_t, 16> uuid{};
  std::copy(data + 1, data + 17, uuid.begin());
  std::vector<std::uint8_t> block(data + 17, data + size);
  if ((data[0] & 0x80) == 0) block.resize(bs);
  auto s = check_journal_superblock(block, bs, uuid, expected, std::uint64_t{bs} * 7, 1 << 20);
  if (s) (void)canonical_json([&](JsonOut& o) { write_json(o, *s); });
  return 0;
}
