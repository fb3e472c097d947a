// fuzz-deps: zephrin_exfat
// The lenient entry-set parser on arbitrary directory bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zephrin/exfat/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = zephrin::exfat::parse_exfat_directory(std::span(data, size), UINT64_MAX - 64);
  for (const auto& f : dir.files) (void)f.name.size();
  return 0;
}
