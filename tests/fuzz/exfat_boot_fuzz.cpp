// fuzz-deps: zephrin_exfat
// The boot sector checks and the prober on arbitrary first sectors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/exfat/boot.h"
#include "zephrin/exfat/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  (void)zephrin::exfat::parse_exfat_boot_sector(bytes);
  zephrin::block::MemorySource source(std::move(bytes));
  (void)zephrin::exfat::probe_exfat(source);
  (void)zephrin::exfat::exfat_boot_checksum_state(source, 512);
  return 0;
}
