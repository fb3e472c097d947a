// Shared body of the carve-validator fuzz targets. The first byte picks the
// validator, the size limit and where the hit lies in the bytes, so
// refusals, size-limited walks and hits near the region end are all
// exercised; an object that claims bytes past the source is a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/carve/assemble/formats.h"

inline int fuzz_carve_validators(const std::uint8_t* data, std::size_t size,
                                 std::span<const zephrin::carve::FormatValidateFn> validators) {
  using namespace zephrin::carve;
  if (size == 0) return 0;
  const std::uint8_t knob = data[0];
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  const std::uint64_t offset = (knob & 0x08) && !bytes.empty() ? bytes.size() / 3 : 0;
  const std::uint64_t max_size = (knob & 0x10) ? bytes.size() / 2 : UINT64_MAX;
  auto source = std::make_shared<const zephrin::block::MemorySource>(std::move(bytes));
  CarveRegionReader reader = new_region_reader(source, nullptr);
  const FormatValidateFn validate = validators[(knob & 0x07) % validators.size()];
  auto result = validate(reader, offset, max_size);
  if (result && *result && (*result)->length > source->len() - offset) __builtin_trap();
  return 0;
}
