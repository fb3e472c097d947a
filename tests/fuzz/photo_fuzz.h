// The photo fuzz targets' content stream: the input bytes, read back in
// pieces as a candidate's stream would hand them out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "zephrin/fs/stream.h"

namespace kld::fuzz {

class SpanStream final : public zephrin::fs::ByteStream {
 public:
  explicit SpanStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
    auto p = zephrin::fs::resolve_seek(target, pos_, bytes_.size());
    if (p) pos_ = *p;
    return p;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace kld::fuzz
