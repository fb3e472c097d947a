// The frame of a reader that wraps another source and is that source to its
// callers: the same id, length, geometry and description; only how its reads
// reach the inner source differs.
#pragma once

#include "zephrin/block/block_source.h"

namespace zephrin::block {

class ForwardingSource : public BlockSource {
 public:
  kld::base::Uuid id() const override { return inner_->id(); }
  std::uint64_t len() const override { return inner_->len(); }
  const BlockGeometry& geometry() const override { return inner_->geometry(); }
  std::string description() const override { return inner_->description(); }

 protected:
  explicit ForwardingSource(SharedSource inner) : inner_(std::move(inner)) {}
  const BlockSource& inner() const { return *inner_; }

 private:
  SharedSource inner_;
};

}  // namespace zephrin::block
