// fuzz-deps: kld_engine_preview
// The JPEG references of hostile TIFF directories, in memory and through a
// content stream: every streamed reference lies inside the content, at
// offset 8 or later, within the limit, sorted without repeats.
#include <span>

#include "engine/preview/tiff_jpeg_refs.h"
#include "tests/fuzz/photo_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)kld::engine::find_tiff_jpeg(bytes);
  kld::fuzz::SpanStream stream(bytes);
  constexpr std::uint64_t LIMIT = 1 << 20;
  auto refs = kld::engine::collect_tiff_jpeg_refs(stream, LIMIT);
  if (!refs) return 0;
  for (std::size_t i = 0; i < refs->size(); ++i) {
    const auto& r = (*refs)[i];
    if (r.offset < 8 || r.length < 4 || r.length > LIMIT || r.offset + r.length > size)
      __builtin_trap();
    if (i > 0) {
      const auto& p = (*refs)[i - 1];
      if (p.offset > r.offset || (p.offset == r.offset && p.length >= r.length)) __builtin_trap();
    }
  }
  kld::fuzz::SpanStream again(bytes);
  (void)kld::engine::find_streamed_raw_jpeg(again, LIMIT);
  return 0;
}
