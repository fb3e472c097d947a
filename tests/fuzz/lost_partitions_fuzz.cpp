// The lost-partition search over hostile bytes: the table listing, every
// boot-sector hit and its evaluation, in a small image.
// fuzz-deps: kld_engine_sources
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sources/lost_partition_search.h"
#include "zephrin/block/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  bytes.resize((bytes.size() + 511) / 512 * 512 + 512);
  auto source = std::make_shared<zephrin::block::MemorySource>(std::move(bytes));
  kld::engine::PartitionSearchRequest request;
  request.depth = kld::engine::SearchDepth::Thorough;
  request.time_limit = 5;
  (void)kld::engine::discover_lost_partitions(source, request, kld::engine::ScanControl::create());
  return 0;
}
