// A source over bytes held in memory (decoded buffers, tests).
#pragma once

#include <vector>

#include "zephrin/block/block_source.h"

namespace zephrin::block {

// Owns its bytes, and no method changes them, so the length stays fixed. Two objects over equal
// bytes still have different ids.
class MemorySource final : public BlockSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::string description = "memory",
                        BlockGeometry geometry = {})
      : bytes_(std::move(bytes)),
        description_(std::move(description)),
        id_(kld::base::uuid_v4()),
        geometry_(geometry) {}

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return bytes_.size(); }
  const BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return description_; }
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override {
    // Must come before the copy, since copy_n checks no bounds itself: with 10 bytes held, 4 bytes
    // at offset 8 would run past the vector's end. Once it passes, the request is answered in
    // full, never short.
    if (auto ok = check_read_request(offset, buf.size(), bytes_.size()); !ok)
      return std::unexpected(ok.error());
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buf.size(), buf.begin());
    return buf.size();
  }
  // Refers to the source's own buffer, so it must not be used after the source is gone.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::string description_;
  kld::base::Uuid id_;
  BlockGeometry geometry_;
};

}  // namespace zephrin::block
