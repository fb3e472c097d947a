// Test helpers: the shared faulty source, a file system with an allocation
// map, and hand-built JPEG streams.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/block/faulty_source_test_support.h"
#include "zephrin/fs/fake_filesystem_test_support.h"

namespace zephrin::carve::testing {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

using zephrin::block::testing::FaultySource;

// The shared fake as a volume of `volume_size` bytes in clusters from
// offset 0; `in_use` marks the clusters in use, and without it there is no map.
class FakeFileSystem final : public zephrin::fs::testing::FakeFileSystem {
 public:
  FakeFileSystem(std::uint64_t volume_size, std::uint32_t cluster_size,
                 std::optional<std::vector<bool>> in_use = std::nullopt)
      : zephrin::fs::testing::FakeFileSystem(cluster_size, 0, in_use ? in_use->size() : 0) {
    size = volume_size;
    map = in_use.has_value();
    for (std::uint64_t c = 0; in_use && c < in_use->size(); ++c) {
      if ((*in_use)[c]) allocated.insert(c);
    }
  }
};

inline void put(std::vector<std::uint8_t>& out, std::initializer_list<int> list) {
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
}

// A baseline JPEG stream: SOI, SOF0 (width x height), SOS, `scan` bytes of
// entropy data (0xFF stuffed as FF 00), EOI. `frame` false leaves out the
// frame header.
inline std::vector<std::uint8_t> make_jpeg(std::uint16_t width, std::uint16_t height,
                                           std::size_t scan, bool frame = true, unsigned seed = 1) {
  std::vector<std::uint8_t> out;
  put(out, {0xFF, 0xD8});
  if (frame) {
    put(out, {0xFF, 0xC0, 0x00, 0x0B, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF,
              0x01, 0x01, 0x11, 0x00});
  }
  put(out, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < scan; ++i) {
    auto b = static_cast<std::uint8_t>(rng());
    out.push_back(b);
    if (b == 0xFF) out.push_back(0x00);
  }
  put(out, {0xFF, 0xD9});
  return out;
}

// A JPEG of exactly `total` bytes that carries another JPEG (a thumbnail) at
// `thumb_at` inside an APP1 segment. `frame` false leaves out its frame
// header, which makes the outer image damaged.
inline std::vector<std::uint8_t> jpeg_with_thumbnail(std::size_t total, std::size_t thumb_at,
                                                     bool frame = true) {
  auto thumb = make_jpeg(16, 16, 300, true, 9);
  std::vector<std::uint8_t> j = {0xFF, 0xD8, 0xFF, 0xE1};
  const std::size_t app_len = thumb_at + thumb.size() + 50 - 4;
  put(j, {static_cast<int>(app_len >> 8), static_cast<int>(app_len & 0xFF)});
  j.resize(thumb_at, 0x20);
  j.insert(j.end(), thumb.begin(), thumb.end());
  j.resize(4 + app_len, 0x20);
  auto rest = make_jpeg(200, 100, 10, frame, 3);
  rest.erase(rest.begin(), rest.begin() + 2);  // no second SOI
  rest.pop_back();
  rest.pop_back();  // EOI added last
  j.insert(j.end(), rest.begin(), rest.end());
  while (j.size() + 2 < total) j.push_back(j.size() % 2 == 0 ? 0x41 : 0x42);
  put(j, {0xFF, 0xD9});
  return j;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A fixture file of the carve family, or empty when it is not there.
inline std::vector<std::uint8_t> fixture_file(const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  if (dir == nullptr) return {};
  std::ifstream in(std::filesystem::path(dir) / "carve" / name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zephrin::carve::testing
