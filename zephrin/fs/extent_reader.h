// A seekable byte stream over a list of extents: the logical stream is their
// concatenation in list order, cut at a logical length.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/extent.h"
#include "zephrin/fs/fs_error.h"
#include "zephrin/fs/stream.h"

namespace zephrin::fs {

class ExtentReader final : public ByteStream {
 public:
  ExtentReader(zephrin::block::SharedSource source,
               std::shared_ptr<const std::vector<Extent>> extents, std::uint64_t length);

  StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override;
  StreamResult<std::uint64_t> seek(SeekFrom target) override;

  // Reads exactly min(buf.size(), length - offset) bytes at a logical offset
  // (0 at or past the end) without moving the position.
  FsResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;

  std::uint64_t length() const { return length_; }
  const std::shared_ptr<const std::vector<Extent>>& extents() const { return extents_; }

 private:
  zephrin::block::SharedSource source_;
  std::shared_ptr<const std::vector<Extent>> extents_;
  // Logical start of each extent, as far as the running sum does not
  // overflow; starts_.size() < extents_->size() means it overflowed there.
  std::vector<std::uint64_t> starts_;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
};

std::unique_ptr<ExtentReader> new_extent_reader(zephrin::block::SharedSource source,
                                                std::vector<Extent> extents, std::uint64_t length);

}  // namespace zephrin::fs
