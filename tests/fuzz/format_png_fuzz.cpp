// fuzz-deps: zephrin_format
// The PNG walker with every limit over hostile bytes: a chunk that fits ends
// within the limit, and the walk moves forward.
#include "tests/fuzz/format_walker_fuzz.h"
#include "zephrin/format/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::format;
  auto in = walker_fuzz_input(data, size);
  if (!in) return 0;
  testing::CountingWindow window(in->bytes, in->max_read);
  const PngLimits limits{1u + (in->knob & 0x0Fu), (in->knob & 0x10) ? 16u : UINT64_MAX};
  PngWalker walker(window, in->start, in->limit_end, limits);
  std::uint64_t last = in->start;
  for (;;) {
    auto c = walker.next();
    if (!c || !*c) break;
    const PngChunk& chunk = **c;
    if (chunk.offset != last) __builtin_trap();
    if (!chunk.fits) break;
    if (chunk.end > in->limit_end || chunk.end <= chunk.offset) __builtin_trap();
    (void)walker.crc_matches(chunk);
    if (chunk.is("IHDR") && chunk.length >= 8) (void)walker.image_size(chunk);
    last = chunk.end;
  }
  return 0;
}
