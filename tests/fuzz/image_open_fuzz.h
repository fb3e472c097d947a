// Shared body of the image-opener fuzz targets: open arbitrary bytes as one
// container kind and, when it opens, read the guest disk's first and last
// sectors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zephrin/block/memory.h"

template <typename Open>
int fuzz_image_open(const std::uint8_t* data, std::size_t size, Open open) {
  auto backing = std::make_shared<zephrin::block::MemorySource>(
      std::vector<std::uint8_t>(data, data + size), "fuzz.img");
  auto image = open(backing, "fuzz.img");
  if (!image) return 0;
  const auto& src = **image;
  std::vector<std::uint8_t> buf(4096);
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), src.len());
  (void)src.read_at(0, std::span(buf).first(n));
  (void)src.read_at(src.len() - n, std::span(buf).first(n));
  return 0;
}
