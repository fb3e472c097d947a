// Picture sizes the callers fit to, and the one resampler: a separable box
// (area-averaging) filter that shrinks and enlarges alike, keeping the pixel
// format. Each destination pixel is the area-weighted mean of the source
// pixels its footprint covers.
#pragma once

#include <cstdint>

#include "engine/preview/decode_limits.h"
#include "engine/preview/decoded_image.h"

namespace kld::engine {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The preview box.
inline constexpr Size PREVIEW_BOX{1280, 900};
// The reconstruction preview's bound.
inline constexpr std::uint32_t RECONSTRUCTION_PREVIEW_SIDE = 640;

// The largest size inside the box with the aspect ratio kept, small pictures
// enlarged: factor min(box_w / w, box_h / h), each side the rounded product
// and at least 1; a side past 4,294,967,295 is set to that and the other
// recomputed from it.
Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
              std::uint32_t box_height);

// A thumbnail of the given edge: fit_size into edge x edge.
Size thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

// Unchanged when both sides are at most `side`; otherwise the largest size
// inside side x side with the aspect ratio kept (never enlarged).
Size reduce_size(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// The picture resampled to width x height. The destination buffer is held to
// the preview cap (134,217,728 bytes); the stop is asked per output row.
DecodeResult<DecodedImage> resize_image(const DecodedImage& image, Size size,
                                        const DecodeStop& stop = {});

// The fitted picture for a box, reckoned from the size the image's header
// declared (a JPEG decoded at a reduced scale fits exactly as the full one).
DecodeResult<DecodedImage> fit_image(const DecodedImage& image, std::uint32_t box_width,
                                     std::uint32_t box_height, const DecodeStop& stop = {});

}  // namespace kld::engine
