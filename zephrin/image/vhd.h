// Fixed and dynamic VHD images. The footer, its leading copy, the dynamic
// header, the block allocation table and every allocated block's place are
// validated at open; the guest disk is then served through the sector bitmaps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/digest.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/image/guest_image.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

inline constexpr std::string_view VHD_MAP_TAG = "KLD-VHD-map-v1";
// Largest logical size: 2040 GiB.
inline constexpr std::uint64_t VHD_MAX_SIZE = 0x1FE00000000;
inline constexpr std::uint32_t VHD_UNALLOCATED = 0xFFFFFFFF;

// A byte range [start, end) of the image file.
struct VhdRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const VhdRange&) const = default;
};

// [offset, offset + length) when the length is nonzero, both are multiples of
// 512 and the end does not pass limit; IntegerOverflow when the end overflows.
ImageResult<VhdRange> vhd_range(std::uint64_t offset, std::uint64_t length, std::uint64_t limit);

class VhdImage final : public GuestImage {
 public:
  std::string description() const override { return backing_->description(); }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override;

  // The block allocation table (sector of each block, VHD_UNALLOCATED for
  // none); dynamic disks only.
  const std::optional<std::vector<std::uint32_t>>& bat() const { return bat_; }
  std::uint32_t block_size() const { return block_size_; }
  // Bytes of sector bitmap ahead of each block's data.
  std::uint64_t bitmap_size() const { return bitmap_size_; }

  // Only the opener builds an image, after the whole container is validated.
  struct Opener;

 private:
  VhdImage(ImageInfo info, std::optional<std::vector<std::uint32_t>> bat, std::uint32_t block_size,
           std::uint64_t bitmap_size, zephrin::block::SharedSource backing, std::uint64_t size,
           kld::base::Sha256Digest mapping_digest);

  zephrin::block::BlockResult<void> read_dynamic(std::uint64_t offset,
                                                 std::span<std::uint8_t> buf) const;

  std::optional<std::vector<std::uint32_t>> bat_;
  std::uint32_t block_size_;
  std::uint64_t bitmap_size_;
};

// Validates the VHD file behind backing (opened from path) and returns the
// guest disk. With a hook, the open can be cancelled at its check points.
ImageResult<std::shared_ptr<const VhdImage>> vhd_reader_open(zephrin::block::SharedSource backing,
                                                             const std::string& path);
ImageResult<std::shared_ptr<const VhdImage>> vhd_reader_open(
    zephrin::block::SharedSource backing, const std::string& path,
    const zephrin::block::CancelHook& hook);

}  // namespace zephrin::image
