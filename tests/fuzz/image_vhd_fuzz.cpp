// fuzz-deps: zephrin_image
#include "tests/fuzz/image_open_fuzz.h"
#include "zephrin/image/vhd.h"

// Opens the input as a VHD through the shared opener body, which does the guest reads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_image_open(data, size, [](auto backing, const char* path) {
    return zephrin::image::vhd_reader_open(backing, path);
  });
}
