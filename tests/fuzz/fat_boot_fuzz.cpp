// fuzz-deps: zephrin_fat
// The FAT boot-sector checks and the prober on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/fat/boot.h"
#include "zephrin/fat/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zephrin::fat::parse_fat_boot_sector(std::span<const std::uint8_t>(data, size));
  zephrin::block::MemorySource src(std::vector<std::uint8_t>(data, data + size));
  (void)zephrin::fat::probe_fat(src);
  return 0;
}
