// The mapping digest a VHD descriptor stores: the reader's own map digest
// (footer, dynamic header, allocation table) and, for each allocated block,
// its index, its table value and its sector bitmap as stored. The bitmaps
// are counted against a budget before any of them is read, so an image with
// too many blocks fails at once instead of reading for minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/digest.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/image/image.h"
#include "zephrin/image/vhd.h"

namespace kld::engine {

inline constexpr std::string_view VHD_MAPPING_TAG = "KLD-VHD-mapping-v1";
// Every caller verifies at most this many bytes of sector bitmaps.
inline constexpr std::uint64_t VHD_BITMAP_BUDGET = 67'108'864;
inline constexpr std::uint64_t VHD_MAPPING_CANCEL_INTERVAL = 16'384;
inline constexpr std::string_view VHD_BITMAP_BUDGET_EXCEEDED =
    "VHD mapping verification bitmap budget exceeded";

// What the digest reads of a VHD reader.
struct VhdMappingInput {
  kld::base::Sha256Digest reader_digest{};
  // Host-order block sectors; none for a fixed image.
  const std::vector<std::uint32_t>* bat = nullptr;
  std::uint64_t bitmap_size = 0;
  const zephrin::block::BlockSource* backing = nullptr;
};

VhdMappingInput vhd_mapping_input(const zephrin::image::VhdImage& image);

// A cancel (through `cancel`, nullptr never cancels) and the budget are
// unsupported-kind image errors carrying their texts; a failed bitmap read
// is its block error.
zephrin::image::ImageResult<kld::base::Sha256Digest> vhd_mapping_fingerprint(
    const VhdMappingInput& input, std::uint64_t bitmap_budget,
    const zephrin::block::CancelHook* cancel);
zephrin::image::ImageResult<kld::base::Sha256Digest> vhd_mapping_fingerprint(
    const zephrin::image::VhdImage& image, std::uint64_t bitmap_budget,
    const zephrin::block::CancelHook* cancel);

}  // namespace kld::engine
