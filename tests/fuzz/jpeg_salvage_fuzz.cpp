// fuzz-deps: kld_engine_preview
// The JPEG repairs over hostile bytes: the stages end, and a picture found
// lies within the preview limits.
#include <span>

#include "engine/preview/jpeg_salvage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto found = kld::engine::tiff_jpeg_or_repair(std::span<const std::uint8_t>(data, size));
  if (found && (found->image.width > 8192 || found->image.height > 8192)) __builtin_trap();
  return 0;
}
