// fuzz-deps: kld_engine_preview
// The Office ZIP directory guard over hostile bytes: it ends, and what it
// accepts lies inside the bytes with spans apart.
#include <span>

#include "engine/preview/office_zip_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dir = kld::engine::check_office_zip_directory(std::span<const std::uint8_t>(data, size));
  if (!dir) return 0;
  if (dir->entry_count == 0 || dir->entry_count > 10'000 || dir->directory_offset >= size)
    __builtin_trap();
  for (const auto& e : dir->entries)
    if (e.data_start + e.compressed_size > dir->directory_offset) __builtin_trap();
  return 0;
}
