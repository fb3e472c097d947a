// fuzz-deps: kld_engine_ext
// The EXT superblock parse, its JSON and the prober on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/volume/ext_superblock.h"
#include "zephrin/block/memory.h"

// Uses the input twice: its first 1024 bytes go straight to the parser, then all of it goes to the
// prober inside an in-memory volume.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto sb = parse_ext_superblock(bytes.first(std::min<std::size_t>(size, 1024)), size * 4096)) {
    (void)canonical_json([&](JsonOut& o) { write_json(o, *sb); });
  }
  // EXT keeps its superblock at byte 1024, so 2048 extra bytes leave a whole zero-padded one there
  // even when the input is empty.
  std::vector<std::uint8_t> volume(2048 + size);
  std::copy(data, data + size, volume.begin() + 1024);
  zephrin::block::MemorySource src(std::move(volume));
  (void)ExtSuperblockProber().probe(src);
  return 0;
}
