// An overlay of byte patches over another source; later patches win.
#pragma once

#include <vector>

#include "zephrin/block/block_source.h"

namespace zephrin::block {

// The bytes replace as many of the inner source's, counted from offset in that source.
struct Patch {
  std::vector<std::uint8_t> bytes;
  std::uint64_t offset = 0;
};

// Keeps the inner length and geometry, so patches replace bytes but never extend the source. It
// has an id of its own, distinct from the inner one's.
class PatchedSource final : public BlockSource {
 public:
  PatchedSource(std::vector<Patch> patches, SharedSource inner);

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return inner_->len(); }
  const BlockGeometry& geometry() const override { return inner_->geometry(); }
  std::string description() const override;
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override;

 private:
  std::vector<Patch> patches_;
  SharedSource inner_;
  kld::base::Uuid id_;
};

// One patch out of range refuses the whole list. The inner source must not be null, as its length
// is asked at once.
BlockResult<std::shared_ptr<PatchedSource>> new_patched_source(SharedSource inner,
                                                               std::vector<Patch> patches);

}  // namespace zephrin::block
