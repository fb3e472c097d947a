// fuzz-deps: zephrin_carve
// A whole carving run over hostile bytes: the header search at every byte,
// the assembly with the default set, the carved candidates and their
// re-identification.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/carve/run.h"
#include "zephrin/fs/raw_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::carve;
  auto source =
      std::make_shared<zephrin::block::MemorySource>(std::vector<std::uint8_t>(data, data + size));
  auto carver = new_carver(source, zephrin::fs::new_raw_volume(*source),
                           zephrin::fs::FileSystemKind::Unknown, {});
  carver->search_step = 1;
  carver->worker_count = 1;
  carver->chunk_size = 4'096;
  auto report = carve_source(*carver, nullptr, nullptr);
  if (!report) return 0;
  for (const auto& c : report->candidates) (void)carver->open_verified(c);
  return 0;
}
