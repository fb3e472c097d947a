// A raw disk image cut into consecutive segment files, read as one source.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zephrin/block/raw.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

struct SplitSegment {
  std::uint64_t start = 0;  // offset of the segment's first byte in the joined source
  std::shared_ptr<const zephrin::block::RawSource> source;
};

class SplitRawSource final : public zephrin::block::BlockSource {
 public:
  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return len_; }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }
  // "{first path} (+{segments after the first} segments)"
  std::string description() const override;
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

  const std::string& first_path() const { return first_path_; }
  const std::vector<SplitSegment>& segments() const { return segments_; }

 private:
  friend ImageResult<std::shared_ptr<SplitRawSource>> new_split_raw_source(
      std::vector<std::shared_ptr<const zephrin::block::RawSource>> segments);
  SplitRawSource(std::string first_path, std::vector<SplitSegment> segments, std::uint64_t len);

  std::string first_path_;
  std::vector<SplitSegment> segments_;
  kld::base::Uuid id_;
  std::uint64_t len_;
  zephrin::block::BlockGeometry geometry_;
};

// Joins opened segments in the order given. Every segment must be non-empty
// with plain 512-byte sectors. On failure the segments are released.
ImageResult<std::shared_ptr<SplitRawSource>> new_split_raw_source(
    std::vector<std::shared_ptr<const zephrin::block::RawSource>> segments);

}  // namespace zephrin::image
