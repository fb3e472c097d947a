// The decoder of each format, all of one shape: the header's size and pixel
// format checked against the limits, and the full decode under the limits and
// the stop. Callers go through image_decode.h, which picks one by signature
// or by the given format and turns a failed allocation into a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

using Bytes = std::span<const std::uint8_t>;
using HeaderReader = DecodeResult<ImageHeader> (*)(Bytes data, const DecodeLimits& limits);
using Decoder = DecodeResult<DecodedImage> (*)(Bytes data, const DecodeLimits& limits,
                                               const DecodeStop& stop,
                                               std::optional<SizeHint> hint);

// PNG through libpng, every bit depth and colour type brought to 8 bits per
// sample (palettes expanded, transparency as alpha, 16-bit samples cut).
DecodeResult<ImageHeader> read_png_header(Bytes data, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_png(Bytes data, const DecodeLimits& limits,
                                      const DecodeStop& stop, std::optional<SizeHint> hint = {});

// JPEG through libjpeg-turbo: baseline, progressive, restart intervals,
// grey, RGB, CMYK and YCCK (brought to RGB).
//
// The bytes must reach the end-of-image marker: data that ends before it
// fails, with no end supplied by the reader. Damaged entropy-coded data up to
// a marker is tolerated (the rest of the picture is left grey), so a JPEG cut
// short fails while the same bytes with FF D9 appended decode. With a size
// hint the picture may come back at the smallest DCT scale (1/8 to 8/8) whose
// size still covers the hint's fitted size; the limits are checked against
// the header's size in every case. Past 500 scans a JPEG is refused.
DecodeResult<ImageHeader> read_jpeg_header(Bytes data, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_jpeg(Bytes data, const DecodeLimits& limits,
                                       const DecodeStop& stop, std::optional<SizeHint> hint = {});

// GIF through giflib: the first frame only, drawn on the logical screen as
// RGBA (transparent where the frame does not reach or its transparent index
// is set). Records are read one at a time; the whole file is never slurped.
DecodeResult<ImageHeader> read_gif_header(Bytes data, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_gif(Bytes data, const DecodeLimits& limits,
                                      const DecodeStop& stop, std::optional<SizeHint> hint = {});

// WebP through libwebp: lossy, lossless and with alpha. The features are read
// first; animations are refused. The bytes are fed in pieces so that the stop
// is asked between them.
DecodeResult<ImageHeader> read_webp_header(Bytes data, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_webp(Bytes data, const DecodeLimits& limits,
                                       const DecodeStop& stop, std::optional<SizeHint> hint = {});

// TIFF through libtiff: the first directory only, with the handle's own error
// handlers and its single-allocation cap set to the caller's limit. Stripped
// 8-bit grey, grey+alpha and RGB(A) images are read strip by strip; every
// other layout libtiff can render (palette, other bit depths, tiles, CMYK,
// YCbCr, separate planes) goes through its RGBA renderer band by band.
DecodeResult<ImageHeader> read_tiff_header(Bytes data, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_tiff(Bytes data, const DecodeLimits& limits,
                                       const DecodeStop& stop, std::optional<SizeHint> hint = {});

// BMP and the device-independent bitmaps inside icons, decoded here: no
// library decodes them under a caller's cap. Core, info and V2 to V5 headers;
// 1, 4, 8, 16, 24 and 32 bits per pixel; uncompressed, RLE8, RLE4 and bit
// fields; bottom-up and top-down rows. Every offset and length is checked
// against the bytes before it is used.
DecodeResult<ImageHeader> read_bmp_header(Bytes data, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_bmp(Bytes data, const DecodeLimits& limits,
                                      const DecodeStop& stop, std::optional<SizeHint> hint = {});
// An icon entry's bitmap: the header, palette, colour rows and the 1-bit
// transparency mask, declared twice as high as the picture. Always RGBA.
DecodeResult<ImageHeader> read_icon_dib_header(Bytes dib, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_icon_dib(Bytes dib, const DecodeLimits& limits,
                                           const DecodeStop& stop);

// ICO, decoded here: the directory is read with every entry checked against
// the bytes, and the largest entry (then the deepest) is decoded, as PNG or
// as an icon bitmap.
DecodeResult<ImageHeader> read_ico_header(Bytes data, const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_ico(Bytes data, const DecodeLimits& limits,
                                      const DecodeStop& stop, std::optional<SizeHint> hint = {});

}  // namespace kld::engine
