// A source over an open read-only file or device handle.
#pragma once

#include "zephrin/block/block_source.h"

namespace zephrin::block {

// The frame of a source over one owned read-only handle: the path it was
// opened from (its description), a fresh id, the handle, a fixed length and
// the geometry. Each kind says how its reads reach the handle.
class HandleSource : public BlockSource {
 public:
  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return len_; }
  const BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return path_; }
  const std::string& path() const { return path_; }

 protected:
  HandleSource(kld::platform::ReadOnlyFile handle, std::string path, std::uint64_t len,
               BlockGeometry geometry);
  const kld::platform::ReadOnlyFile& handle() const { return handle_; }

 private:
  std::string path_;
  kld::base::Uuid id_;
  kld::platform::ReadOnlyFile handle_;
  std::uint64_t len_;
  BlockGeometry geometry_;
};

class RawSource final : public HandleSource {
 public:
  RawSource(kld::platform::ReadOnlyFile handle, std::string path, std::uint64_t len,
            BlockGeometry geometry);

  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override;
};

std::shared_ptr<RawSource> new_raw_source(kld::platform::ReadOnlyFile handle, std::string path,
                                          std::uint64_t len, BlockGeometry geometry);

}  // namespace zephrin::block
