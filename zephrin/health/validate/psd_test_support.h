// Test builders: PSD and PSB documents: header, color data, resources, layers, composite.
#pragma once

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

struct PsdParts {
  std::uint16_t version = 1;
  std::uint16_t channels = 3;
  std::uint32_t height = 2;
  std::uint32_t width = 3;
  std::uint16_t depth = 8;
  std::uint16_t mode = 3;
  Bytes color;      // color mode data
  Bytes resources;  // encoded resource blocks
  Bytes layers;     // layer and mask section body; empty: L = 0
  std::uint16_t compression = 0;
  Bytes image;  // empty: a raw or PackBits composite of zeros is made
};

inline Bytes psd_resource(std::uint16_t id, std::string_view name, const Bytes& data) {
  Bytes out = text("8BIM");
  be(out, id, 2);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  append(out, name);
  if ((name.size() + 1) % 2) out.push_back(0);
  be(out, data.size(), 4);
  append(out, data);
  if (data.size() % 2) out.push_back(0);
  return out;
}

// A layer and mask section body: layer info of `info` bytes (starting with
// the layer count) and a global mask of `mask` bytes.
inline Bytes psd_layers(bool large, std::int16_t count, std::size_t info_extra,
                        std::uint32_t mask) {
  Bytes out;
  const int w = large ? 8 : 4;
  be(out, 2 + info_extra, w);
  be(out, static_cast<std::uint16_t>(count), 2);
  out.insert(out.end(), info_extra, 0);
  be(out, mask, 4);
  out.insert(out.end(), mask, 0);
  return out;
}

inline std::uint64_t psd_row_bytes(const PsdParts& p) {
  return (std::uint64_t{p.width} * p.depth + 7) / 8;
}

// PackBits rows: each row one repeat run of zeros (rows of up to 128 bytes).
inline Bytes psd_rle_image(const PsdParts& p) {
  const std::uint64_t rows = std::uint64_t{p.channels} * p.height;
  const std::uint64_t rb = psd_row_bytes(p);
  const int entry = p.version == 2 ? 4 : 2;
  Bytes table;
  Bytes data;
  for (std::uint64_t i = 0; i < rows; ++i) {
    Bytes row;
    std::uint64_t left = rb;
    while (left > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(left, 128);
      row.push_back(static_cast<std::uint8_t>(257 - n));
      row.push_back(0);
      left -= n;
    }
    be(table, row.size(), entry);
    append(data, row);
  }
  return cat({table, data});
}

inline Bytes psd_file(const PsdParts& p) {
  Bytes out = text("8BPS");
  be(out, p.version, 2);
  out.insert(out.end(), 6, 0);
  be(out, p.channels, 2);
  be(out, p.height, 4);
  be(out, p.width, 4);
  be(out, p.depth, 2);
  be(out, p.mode, 2);
  be(out, p.color.size(), 4);
  append(out, p.color);
  be(out, p.resources.size(), 4);
  append(out, p.resources);
  be(out, p.layers.size(), p.version == 2 ? 8 : 4);
  append(out, p.layers);
  be(out, p.compression, 2);
  if (!p.image.empty()) {
    append(out, p.image);
  } else if (p.compression == 1) {
    append(out, psd_rle_image(p));
  } else {
    out.insert(out.end(), std::uint64_t{p.channels} * p.height * psd_row_bytes(p), 0);
  }
  return out;
}

}  // namespace zephrin::health::testing
