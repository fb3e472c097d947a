/*
 * Works out aspect-preserving sizes and resamples pictures to them. fit_image picks a size with
 * fit_size and hands it to resize_image, which runs resample and turns a failed allocation into an
 * error result. resample builds one table of taps per axis, shrinks or stretches source rows
 * across with resample_row, then adds those rows up by their vertical weights. Floating point is
 * used for sizes and weights only; the pixel sums are integers.
 */
#include "engine/preview/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace kld::engine {

namespace {

constexpr std::uint64_t MAX_RESAMPLE_BYTES = 134'217'728;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Weights in 1/16384; those of one destination pixel add up to exactly 16384.
constexpr int WEIGHT_BITS = 14;
constexpr std::uint32_t WEIGHT_ONE = 1u << WEIGHT_BITS;

std::uint32_t rounded_side(double v) {
  // The negated test sends NaN to 1 too. Both bounds are checked before the cast, which would
  // otherwise wrap a large value.
  if (!(v >= 1.0)) return 1;
  if (v >= static_cast<double>(U32_MAX)) return U32_MAX;
  return static_cast<std::uint32_t>(std::llround(v));
}

// The source pixels under each destination pixel and their weights.
struct Taps {
  std::vector<std::uint32_t> first;  // per destination pixel
  std::vector<std::uint32_t> count;
  // Tap counts differ between pixels, so pixel i owns weights[offset[i]] up to, not including,
  // weights[offset[i] + count[i]].
  std::vector<std::uint32_t> offset;  // into weights
  std::vector<std::uint32_t> weights;
};

// For src 3 and dst 2 the scale is 1.5: pixel 0 covers 0 to 1.5 and gets weights 10923 and 5461,
// pixel 1 covers 1.5 to 3 and gets 5461 and 10923. Source pixel 1 is shared by both.
Taps taps_for(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Without the min, a product rounded to just above src would make ceil name a pixel past the
    // end.
    const double lo = i * scale, hi = std::min<double>((i + 1) * scale, src);
    const auto a = static_cast<std::uint32_t>(std::floor(lo));
    auto b = static_cast<std::uint32_t>(std::ceil(hi));
    b = std::clamp<std::uint32_t>(b, a + 1, src);
    t.first[i] = a;
    t.count[i] = b - a;
    t.offset[i] = static_cast<std::uint32_t>(t.weights.size());
    // Cumulative rounding: the weights are never negative and add up to
    // exactly one, however many taps there are.
    double covered = 0;
    // The sum handed out so far. With 65,536 taps each share is a quarter unit and would round to
    // 0 by itself; rounding the running total instead gives a weight of 1 to every fourth tap.
    std::uint32_t given = 0;
    for (std::uint32_t j = a; j < b; ++j) {
      covered += std::max(std::min<double>(j + 1, hi) - std::max<double>(j, lo), 0.0);
      // The last tap takes whatever is left, so floating-point error in covered cannot change the
      // sum.
      const auto upto = j + 1 == b
                            ? WEIGHT_ONE
                            : static_cast<std::uint32_t>(std::min<double>(
                                  std::lround(covered / (hi - lo) * WEIGHT_ONE), WEIGHT_ONE));
      const std::uint32_t w = upto > given ? upto - given : 0;
      t.weights.push_back(w);
      given += w;
    }
  }
  return t;
}

// One source row resampled across: samples scaled by 256 (8.8 fixed point).
void resample_row(const std::uint8_t* in, std::uint16_t* out, const Taps& h, std::uint32_t dst,
                  std::uint32_t channels) {
  for (std::uint32_t x = 0; x < dst; ++x) {
    const std::uint32_t* w = h.weights.data() + h.offset[x];
    const std::uint8_t* s = in + std::size_t{h.first[x]} * channels;
    // Channels must not exceed 4. A sum reaches at most 16384 * 255 = 4,177,920; adding 32 and
    // shifting by 6 turns that into 65,280, which fits the 16-bit output.
    std::uint32_t acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < h.count[x]; ++k, s += channels)
      for (std::uint32_t c = 0; c < channels; ++c) acc[c] += w[k] * s[c];
    for (std::uint32_t c = 0; c < channels; ++c)
      out[std::size_t{x} * channels + c] =
          static_cast<std::uint16_t>((acc[c] + (1u << (WEIGHT_BITS - 9))) >> (WEIGHT_BITS - 8));
  }
}

}  // namespace

Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
              std::uint32_t box_height) {
  if (width == 0 || height == 0) return {1, 1};
  // 4000x3000 in a 1280x900 box: min(0.32, 0.3) = 0.3, giving 1200x900.
  const double factor =
      std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  const double w = width * factor, h = height * factor;
  if (w >= static_cast<double>(U32_MAX))
    return {U32_MAX, rounded_side(static_cast<double>(U32_MAX) * height / width)};
  if (h >= static_cast<double>(U32_MAX))
    return {rounded_side(static_cast<double>(U32_MAX) * width / height), U32_MAX};
  return {rounded_side(w), rounded_side(h)};
}

Size thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  return fit_size(width, height, edge, edge);
}

Size reduce_size(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  // Without this return a 10x10 picture would grow to 640x640 for side 640.
  if (width <= side && height <= side) return {width, height};
  return fit_size(width, height, side, side);
}

namespace {

DecodeResult<DecodedImage> resample(const DecodedImage& image, Size size, const DecodeStop& stop) {
  if (image.width == 0 || image.height == 0 || size.width == 0 || size.height == 0)
    return std::unexpected(DecodeError::malformed("empty picture"));
  const std::uint32_t channels = bytes_per_pixel(image.format);
  const std::uint64_t bytes = std::uint64_t{size.width} * size.height * channels;
  // Multiplying by channels can wrap 64 bits; dividing back then no longer yields the width. The
  // cap itself is allowed: 8192x4096 at 4 bytes is exactly 134,217,728. This comes before any
  // buffer is allocated.
  if (bytes / channels / size.height != size.width || bytes > MAX_RESAMPLE_BYTES)
    return std::unexpected(DecodeError::limits("resampled picture larger than the cap"));
  if (size.width == image.width && size.height == image.height) {
    // The declared size is replaced by the real one, so a later fit_image on the copy reckons from
    // the pixels it has.
    DecodedImage copy = image;
    copy.source_width = image.width;
    copy.source_height = image.height;
    return copy;
  }
  auto out = allocate_image(size.width, size.height, image.format);
  if (!out) return out;

  const Taps h = taps_for(image.width, size.width);
  const Taps v = taps_for(image.height, size.height);
  const std::size_t row_samples = std::size_t{size.width} * channels;
  // Two resampled source rows are kept: consecutive destination rows share
  // the source row on their boundary.
  std::vector<std::uint16_t> rows[2] = {std::vector<std::uint16_t>(row_samples),
                                        std::vector<std::uint16_t>(row_samples)};
  // Source row held in each slot, -1 for none. The signed 64-bit type keeps -1 distinct from every
  // 32-bit row number.
  std::int64_t held[2] = {-1, -1};
  int next = 0;
  std::vector<std::uint32_t> acc(row_samples);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
    std::fill(acc.begin(), acc.end(), 0u);
    const std::uint32_t* w = v.weights.data() + v.offset[y];
    for (std::uint32_t k = 0; k < v.count[y]; ++k) {
      const std::uint32_t s = v.first[y] + k;
      int slot = held[0] == s ? 0 : held[1] == s ? 1 : -1;
      if (slot < 0) {
        slot = next;
        next ^= 1;
        resample_row(image.pixels.data() + std::size_t{s} * image.stride(), rows[slot].data(), h,
                     size.width, channels);
        held[slot] = s;
      } else {
        // The next load must overwrite the other slot, not the row just used.
        next = slot ^ 1;
      }
      const std::uint16_t* r = rows[slot].data();
      const std::uint32_t weight = w[k];
      // At most 16384 * 65,280 = 1,069,547,520 per sample, so 32 bits are enough.
      for (std::size_t i = 0; i < row_samples; ++i) acc[i] += weight * r[i];
    }
    std::uint8_t* o = out->pixels.data() + std::size_t{y} * out->stride();
    // Removes the 14 weight bits and the 8 fraction bits of the rows in one step, after adding
    // half a unit to round to nearest.
    constexpr int SHIFT = WEIGHT_BITS + 8;
    for (std::size_t i = 0; i < row_samples; ++i)
      o[i] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, (acc[i] + (1u << (SHIFT - 1))) >> SHIFT));
  }
  return out;
}

}  // namespace

DecodeResult<DecodedImage> resize_image(const DecodedImage& image, Size size,
                                        const DecodeStop& stop) {
  // The tap tables, row buffers and the same-size copy can all throw on allocation; callers get a
  // Limits error instead.
  try {
    return resample(image, size, stop);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError::limits("out of memory for resampling"));
  }
}

DecodeResult<DecodedImage> fit_image(const DecodedImage& image, std::uint32_t box_width,
                                     std::uint32_t box_height, const DecodeStop& stop) {
  // A declared size of 0 falls back to the pixel size. For 13x2 pixels declared as 100x9, the
  // 1280x900 box gives 1280x115; reckoning from 13x2 would give 1280x197.
  const std::uint32_t w = image.source_width != 0 ? image.source_width : image.width;
  const std::uint32_t h = image.source_height != 0 ? image.source_height : image.height;
  return resize_image(image, fit_size(w, h, box_width, box_height), stop);
}

}  // namespace kld::engine
