// What every decoder is held to: the caller's limits on the declared size and
// on the pixel allocation (width x height x bytes per pixel, from the header,
// checked before any pixel buffer exists), and the caller's stop, polled per
// row, scan, strip or piece of input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/preview/decoded_image.h"

namespace kld::engine {

struct DecodeLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_alloc = 0;  // bytes of decoded pixels
  std::uint64_t min_pixels = 1;
  std::uint64_t max_pixels = UINT64_MAX;
};

// Previews, thumbnails, salvage and the signature check.
inline constexpr DecodeLimits PREVIEW_DECODE_LIMITS{8192, 8192, 134'217'728};
// The recovery export of a RAW file's embedded JPEG: the header probe, then
// the full decode.
inline constexpr DecodeLimits EXPORT_HEADER_LIMITS{20000, 20000, 536'870'912, 1, 64'000'000};
inline constexpr DecodeLimits EXPORT_DECODE_LIMITS{20000, 20000, 402'653'184, 1, 64'000'000};
// A reconstruction hypothesis (format and size given by the caller).
inline constexpr DecodeLimits RECONSTRUCTION_DECODE_LIMITS{4096, 4096, 33'554'432};

class DecodeError {
 public:
  enum class Kind {
    Unsupported,  // not one of the decoded formats, or a variant the decoder lacks
    Limits,       // the declared size or allocation passes the caller's limits
    Malformed,    // the decoder refused the bytes
    Stopped,      // the caller's stop was set
  };

  DecodeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static DecodeError unsupported(std::string detail) {
    return {Kind::Unsupported, std::move(detail)};
  }
  static DecodeError limits(std::string detail) { return {Kind::Limits, std::move(detail)}; }
  static DecodeError malformed(std::string detail) { return {Kind::Malformed, std::move(detail)}; }
  static DecodeError stopped() { return {Kind::Stopped, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <typename T>
using DecodeResult = std::expected<T, DecodeError>;

// The caller's stop: true once the work must end (the interactive lane's
// budget state, a request's cancel). An empty function never stops.
using DecodeStop = std::function<bool()>;

inline bool stop_requested(const DecodeStop& stop) noexcept { return stop && stop(); }

// The box the caller will fit the picture into (1280 x 900 for a preview, the
// edge for a thumbnail). A decoder that can decode at a reduced scale (JPEG)
// picks the smallest scale whose picture still covers the fitted size; the
// limits stay on the header's size.
struct SizeHint {
  std::uint32_t box_width = 0;
  std::uint32_t box_height = 0;
};

struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::RGB8;  // what the decoder will produce
};

// The header's size against the limits: sides, pixel count and the pixel
// allocation for `format`.
DecodeResult<void> check_header_limits(const DecodeLimits& limits, std::uint32_t width,
                                       std::uint32_t height, PixelFormat format);

// The pixel buffer of a checked header, allocated without throwing: a failed
// allocation is a limits error.
DecodeResult<DecodedImage> allocate_image(std::uint32_t width, std::uint32_t height,
                                          PixelFormat format);

}  // namespace kld::engine
