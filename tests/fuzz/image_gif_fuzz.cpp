// fuzz-deps: kld_engine_preview
// The GIF decoder over hostile bytes (see image_decode_fuzz.h).
#include "tests/fuzz/image_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_image_decoder(data, size, kld::engine::ImageFormat::Gif);
}
