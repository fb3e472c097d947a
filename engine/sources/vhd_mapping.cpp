/*
 * Hashes a VHD's mapping in two passes over its allocation table: the first only counts allocated
 * blocks, the second reads and hashes their bitmaps in table order. A fixed image has no table, so
 * its result covers just the tag and the reader's digest. Cancels are polled in both passes, and
 * any failure ends the work without a digest.
 */
#include "engine/sources/vhd_mapping.h"

#include "zephrin/block/read.h"

namespace kld::engine {

namespace {

using zephrin::image::cancel_point;
using zephrin::image::ImageError;
using zephrin::image::ImageResult;
using zephrin::image::VHD_UNALLOCATED;

ImageResult<void> every_interval(std::uint64_t i, const zephrin::block::CancelHook* cancel) {
  // Index 0 also asks, so a table of 20,000 entries asks at 0 and 16,384.
  if (i % VHD_MAPPING_CANCEL_INTERVAL != 0) return {};
  return cancel_point(cancel);
}

}  // namespace

VhdMappingInput vhd_mapping_input(const zephrin::image::VhdImage& image) {
  VhdMappingInput in;
  in.reader_digest = image.mapping_digest();
  // The input borrows bare pointers, so the image must outlive it.
  in.bat = image.bat() ? &*image.bat() : nullptr;
  in.bitmap_size = image.bitmap_size();
  in.backing = image.backing().get();
  return in;
}

ImageResult<kld::base::Sha256Digest> vhd_mapping_fingerprint(
    const VhdMappingInput& in, std::uint64_t budget, const zephrin::block::CancelHook* cancel) {
  if (auto c = cancel_point(cancel); !c) return std::unexpected(c.error());
  kld::base::Sha256 digest;
  zephrin::image::hash_map_tag(digest, VHD_MAPPING_TAG);
  digest.update(in.reader_digest);
  if (in.bat != nullptr && !in.bat->empty()) {
    const auto& bat = *in.bat;
    // The limit test divides before it multiplies, so a product past 64 bits cannot wrap to a
    // small number that fits. With bitmaps of 1,024 bytes, 67,108,864 bytes allow 65,536 blocks.
    std::uint64_t allocated = 0;
    for (std::uint64_t i = 0; i < bat.size(); ++i) {
      if (auto c = every_interval(i, cancel); !c) return std::unexpected(c.error());
      allocated += bat[i] != VHD_UNALLOCATED;
    }
    // Counted before any bitmap is read; equal to the budget passes.
    if (in.bitmap_size != 0 &&
        (allocated > UINT64_MAX / in.bitmap_size || allocated * in.bitmap_size > budget))
      return std::unexpected(ImageError::unsupported(std::string(VHD_BITMAP_BUDGET_EXCEEDED)));
    for (std::uint64_t j = 0; j < bat.size(); ++j) {
      if (auto c = every_interval(j, cancel); !c) return std::unexpected(c.error());
      const std::uint32_t g = bat[j];
      if (g == VHD_UNALLOCATED) continue;
      // Each allocated block costs a read, so it asks every time and not just at the interval.
      if (auto c = cancel_point(cancel); !c) return std::unexpected(c.error());
      digest.update_u64_le(j).update_u32_le(g);
      // Widened before multiplying: sector 9,000,000 starts at byte 4,608,000,000, past 32 bits.
      auto bitmap =
          zephrin::block::read_vec_at(*in.backing, std::uint64_t{g} * 512, in.bitmap_size);
      if (!bitmap) return std::unexpected(ImageError(bitmap.error()));
      digest.update(*bitmap);
    }
  }
  // Catches a cancel that came during the last read.
  if (auto c = cancel_point(cancel); !c) return std::unexpected(c.error());
  return digest.finish();
}

ImageResult<kld::base::Sha256Digest> vhd_mapping_fingerprint(
    const zephrin::image::VhdImage& image, std::uint64_t budget,
    const zephrin::block::CancelHook* cancel) {
  return vhd_mapping_fingerprint(vhd_mapping_input(image), budget, cancel);
}

}  // namespace kld::engine
