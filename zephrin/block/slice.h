// A window [offset, offset + length) onto another source.
#pragma once

#include "zephrin/block/block_source.h"

namespace zephrin::block {

// Shares ownership of the inner source, so that source lives at least as long as the slice. Length
// and geometry are fixed at construction.
class SliceSource final : public BlockSource {
 public:
  // Does not check the window; new_slice_source does that first. The inner source must not be
  // null, as its geometry is read here.
  SliceSource(SharedSource inner, std::uint64_t offset, std::uint64_t length);

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return length_; }
  const BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override;
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override;
  // Counted in the inner source's offsets, not the slice's own.
  std::uint64_t offset() const { return offset_; }
  const SharedSource& inner() const { return inner_; }

 private:
  // Must stay declared before geometry_, which is initialised through it; members are initialised
  // in declaration order.
  SharedSource inner_;
  kld::base::Uuid id_;
  std::uint64_t offset_;
  std::uint64_t length_;
  BlockGeometry geometry_;
};

BlockResult<std::shared_ptr<SliceSource>> new_slice_source(SharedSource inner,
                                                           std::uint64_t offset,
                                                           std::uint64_t length);

}  // namespace zephrin::block
