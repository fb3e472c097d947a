// fuzz-deps: zephrin_image
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/image/image.h"

// Runs image format detection over the input copied into memory; the answer is dropped, so only
// crashes count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zephrin::block::MemorySource src(std::vector<std::uint8_t>(data, data + size));
  (void)zephrin::image::detect_image_format(src);
  return 0;
}
