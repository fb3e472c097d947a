// VHDX reader: validates a standalone version-1 container with a clean log
// (headers, region tables, metadata, every BAT entry and the placement of
// every payload block) before serving the virtual disk's bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/image/guest_image.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

class VhdxImage final : public GuestImage {
 public:
  // Built only by vhdx_reader_open, from a fully validated container.
  VhdxImage(ImageInfo info, std::vector<std::uint64_t> payload_offsets,
            zephrin::block::SharedSource backing, std::uint64_t block_size,
            kld::base::Sha256Digest mapping_digest, zephrin::block::BlockGeometry geometry);

  std::string description() const override { return first_segment_text(); }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

  std::uint64_t block_size() const { return block_size_; }
  // In virtual order, the file offset of each payload block; 0 reads as zeros.
  const std::vector<std::uint64_t>& payload_offsets() const { return payload_offsets_; }

 private:
  std::vector<std::uint64_t> payload_offsets_;
  std::uint64_t block_size_;
};

// Opens the VHDX container in `backing`. `path` is the OS path it was opened
// from (neither opened nor resolved here): it becomes the only segment and
// the description. With a hook, the open checks for cancellation at each of
// its check points; without one it never does.
ImageResult<std::shared_ptr<const VhdxImage>> vhdx_reader_open(zephrin::block::SharedSource backing,
                                                               const std::string& path);
ImageResult<std::shared_ptr<const VhdxImage>> vhdx_reader_open(
    zephrin::block::SharedSource backing, const std::string& path,
    const zephrin::block::CancelHook& hook);

}  // namespace zephrin::image
