// fuzz-deps: zephrin_fat
// Directory slots (8.3 entries, long-name fragments, times) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "zephrin/fat/directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = zephrin::fat::parse_fat_dir_entries(std::span<const std::uint8_t>(data, size),
                                                     size ? UINT64_MAX - data[0] : 0);
  for (const auto& e : entries) (void)e.name();
  return 0;
}
