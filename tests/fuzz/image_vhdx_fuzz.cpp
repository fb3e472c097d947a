// fuzz-deps: zephrin_image
// Opens arbitrary bytes as a VHDX container and reads the guest disk's first
// and last sectors when it opens.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/image/vhdx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto backing = std::make_shared<zephrin::block::MemorySource>(
      std::vector<std::uint8_t>(data, data + size), "fuzz.vhdx");
  auto image = zephrin::image::vhdx_reader_open(backing, "fuzz.vhdx");
  if (!image) return 0;
  const auto& src = **image;
  std::vector<std::uint8_t> buf(4096);
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), src.len());
  (void)src.read_at(0, std::span(buf).first(n));
  (void)src.read_at(src.len() - n, std::span(buf).first(n));
  return 0;
}
