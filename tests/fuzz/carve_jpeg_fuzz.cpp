// fuzz-deps: zephrin_carve
// The JPEG carve validator over hostile bytes. The first byte picks the size
// limit and the hit offset, so short limits and hits near the end are
// exercised too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/carve/assemble/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t knob = data[0];
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  const std::uint64_t offset = (knob & 0x07) < bytes.size() ? (knob & 0x07) : 0;
  const std::uint64_t max_size = (knob & 0x80) ? bytes.size() / 2 : UINT64_MAX;
  auto source = std::make_shared<zephrin::block::MemorySource>(std::move(bytes));
  auto reader = zephrin::carve::new_region_reader(source, nullptr);
  (void)zephrin::carve::validate_jpeg(reader, offset, max_size);
  return 0;
}
