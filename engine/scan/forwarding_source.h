// The frame of a reader that wraps another source and is that source to its
// callers: the same id, length, geometry and description; only how its reads
// reach the inner source differs.
#pragma once

#include "zephrin/block/block_source.h"

namespace kld::engine {

class ForwardingSource : public zephrin::block::BlockSource {
 public:
  kld::base::Uuid id() const override { return inner_->id(); }
  std::uint64_t len() const override { return inner_->len(); }
  const zephrin::block::BlockGeometry& geometry() const override { return inner_->geometry(); }
  std::string description() const override { return inner_->description(); }

 protected:
  explicit ForwardingSource(zephrin::block::SharedSource inner) : inner_(std::move(inner)) {}
  const zephrin::block::BlockSource& inner() const { return *inner_; }

 private:
  zephrin::block::SharedSource inner_;
};

}  // namespace kld::engine
