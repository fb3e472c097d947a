/*
 * Turns the bytes of a BMP file, or of a bitmap held in an icon, into RGB or RGBA pixels with the
 * top row first. read_dib parses and checks both kinds and fills a Dib; the header readers stop
 * there and report size and format, while the decoders go on to decode_dib, which allocates the
 * picture and hands it to read_rows or read_rle. Those loops rely on what read_dib has settled,
 * such as a non-zero size and a pixel offset inside the span, so it must run first and on the same
 * bytes. An icon's transparency mask is applied last, over finished pixels.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "base/bytes.h"
#include "base/checked.h"
#include "engine/preview/format_decoders.h"

namespace kld::engine {

namespace {

using base::Bytes;

constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3,
                        BI_ALPHABITFIELDS = 6;
constexpr std::uint32_t FILE_HEADER_BYTES = 14;

// One colour channel of a 16- or 32-bit pixel, described by its mask: 0x7C00 gives shift 10 and 5
// bits. A zero mask leaves `bits` at 0, and get() then answers 0.
struct Channel {
  std::uint32_t mask = 0;
  std::uint32_t shift = 0;
  std::uint32_t bits = 0;

  static Channel of(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    // countr_zero(0) is 32, and shifting a 32-bit value by 32 is undefined, so a zero mask must
    // leave here.
    if (mask == 0) return c;
    c.shift = static_cast<std::uint32_t>(std::countr_zero(mask));
    // Counts the unbroken run of ones from the lowest set bit, so a mask with a gap is measured up
    // to the gap: 0x0500 gives shift 8 and 1 bit.
    c.bits = static_cast<std::uint32_t>(std::countr_one(mask >> c.shift));
    return c;
  }
  // The channel's value scaled to 8 bits.
  std::uint8_t get(std::uint32_t px) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (px & mask) >> shift;
    // A wide channel keeps its top eight bits: the 10-bit value 1023 becomes 1023 >> 2 = 255.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    // Scales with rounding so that the largest value reaches exactly 255: with 5 bits, 31 gives
    // 255 and 16 gives (16 * 255 + 15) / 31 = 132. `v & max` drops bits beyond a gap in the mask,
    // which could push the result over 255.
    return static_cast<std::uint8_t>(((v & max) * 255 + max / 2) / max);
  }
};

// What read_dib has established about one bitmap. It belongs to the span it was read from, because
// pixel_offset counts from that span's start.
struct Dib {
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // of the picture (an icon's is half the declared)
  bool top_down = false;
  std::uint32_t bpp = 0;
  std::uint32_t compression = BI_RGB;
  std::array<Channel, 4> channels{};                       // R, G, B, A
  bool alpha = false;                                      // output carries alpha
  std::array<std::array<std::uint8_t, 3>, 256> palette{};  // RGB
  std::uint32_t palette_size = 0;
  std::uint64_t pixel_offset = 0;  // in the span the header was read from
  PixelFormat format = PixelFormat::RGB8;
};

DecodeError bad(const char* what) { return DecodeError::malformed(what); }

// Reads the header, masks and palette of a bitmap whose DIB header starts at
// `at`. `pixels_at` is the file header's data offset (a BMP); an icon's rows
// follow the palette.
DecodeResult<Dib> read_dib(Bytes data, std::size_t at, std::optional<std::uint64_t> pixels_at,
                           bool icon, const DecodeLimits& limits) {
  base::ByteReader r(data);
  Dib d;
  const std::uint32_t header_bytes = r.le32(at);
  if (!r.ok()) return std::unexpected(bad("BMP header cut short"));
  std::int64_t w = 0, h = 0;
  std::uint32_t planes = 0, colours_used = 0;
  std::size_t palette_entry = 4;
  std::uint64_t after_header = std::uint64_t{at} + header_bytes;
  // The 12-byte header has unsigned 16-bit sizes, three-byte palette entries and no compression
  // field, so compression stays BI_RGB and the rows are bottom-up.
  if (header_bytes == 12) {
    w = r.le16(at + 4);
    h = r.le16(at + 6);
    planes = r.le16(at + 8);
    d.bpp = r.le16(at + 10);
    palette_entry = 3;
  } else if (header_bytes == 40 || header_bytes == 52 || header_bytes == 56 ||
             header_bytes == 108 || header_bytes == 124) {
    // The sizes are signed in these headers. The cast keeps the sign while widening to 64 bits:
    // 0xFFFFFFF0 becomes -16, which the height check below reads as top-down.
    w = static_cast<std::int32_t>(r.le32(at + 4));
    h = static_cast<std::int32_t>(r.le32(at + 8));
    planes = r.le16(at + 12);
    d.bpp = r.le16(at + 14);
    d.compression = r.le32(at + 16);
    colours_used = r.le32(at + 32);
    std::array<std::uint32_t, 4> masks{};
    if (d.compression == BI_BITFIELDS || d.compression == BI_ALPHABITFIELDS) {
      // An info header is followed by its masks; the larger ones hold them.
      const std::size_t count = d.compression == BI_ALPHABITFIELDS ? 4 : 3;
      for (std::size_t i = 0; i < count; ++i) masks[i] = r.le32(at + 40 + 4 * i);
      if (header_bytes >= 56) masks[3] = r.le32(at + 52);
      // With a 40-byte header the masks lie behind it, so a palette or an icon's rows start 12 or
      // 16 bytes later. Larger headers already count them in header_bytes.
      if (header_bytes == 40) after_header += 4 * count;
    }
    if (!r.ok()) return std::unexpected(bad("BMP header cut short"));
    for (std::size_t i = 0; i < 4; ++i) d.channels[i] = Channel::of(masks[i]);
  } else {
    return std::unexpected(
        DecodeError::unsupported(fmt::format("BMP header of {} bytes", header_bytes)));
  }
  if (!r.ok()) return std::unexpected(bad("BMP header cut short"));
  if (planes != 1) return std::unexpected(bad("BMP plane count"));
  // A negative height means the top row is stored first, and its magnitude is the picture's
  // height. INT32_MIN has no positive 32-bit counterpart and is refused.
  if (h < 0) {
    if (h == INT32_MIN) return std::unexpected(bad("BMP height"));
    d.top_down = true;
    h = -h;
  }
  if (w <= 0 || h <= 0) return std::unexpected(bad("BMP size"));
  // The declared height covers the colour rows and the mask: 64 means a picture 32 rows high.
  // Refusing top-down icons lets apply_icon_mask fill from the bottom row without asking.
  if (icon) {
    if (d.top_down || h % 2 != 0) return std::unexpected(bad("icon bitmap height"));
    h /= 2;
  }
  d.width = static_cast<std::uint32_t>(w);
  d.height = static_cast<std::uint32_t>(h);

  switch (d.compression) {
    case BI_RGB:
      if (d.bpp != 1 && d.bpp != 4 && d.bpp != 8 && d.bpp != 16 && d.bpp != 24 && d.bpp != 32)
        return std::unexpected(DecodeError::unsupported(fmt::format("BMP of {} bits", d.bpp)));
      // No masks come with BI_RGB, so the fixed layouts are set here: five bits per channel for 16
      // bits, one byte per channel for 32. The top byte counts as alpha only in an icon; a plain
      // BMP ignores it and comes out as RGB.
      if (d.bpp == 16) {
        d.channels = {Channel::of(0x7C00), Channel::of(0x03E0), Channel::of(0x001F), Channel{}};
      } else if (d.bpp == 32) {
        d.channels = {Channel::of(0x00FF0000), Channel::of(0x0000FF00), Channel::of(0x000000FF),
                      icon ? Channel::of(0xFF000000) : Channel{}};
      }
      break;
    case BI_RLE8:
    case BI_RLE4:
      if (d.bpp != (d.compression == BI_RLE8 ? 8u : 4u))
        return std::unexpected(bad("BMP RLE depth"));
      // read_rle places its rows from the bottom up and never looks at top_down.
      if (d.top_down) return std::unexpected(bad("top-down BMP with RLE"));
      break;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
      if (d.bpp != 16 && d.bpp != 32) return std::unexpected(bad("BMP bit fields depth"));
      break;
    default:
      return std::unexpected(
          DecodeError::unsupported(fmt::format("BMP compression {}", d.compression)));
  }
  // An icon gets an alpha channel at every depth, since apply_icon_mask writes to the fourth byte
  // of each pixel.
  d.alpha = icon || d.channels[3].mask != 0;
  d.format = d.alpha ? PixelFormat::RGBA8 : PixelFormat::RGB8;
  // The caller's limits are checked while only the header has been read, before decode_dib
  // allocates a picture of the declared size.
  if (auto ok = check_header_limits(limits, d.width, d.height, d.format); !ok)
    return std::unexpected(ok.error());

  if (d.bpp <= 8) {
    // Zero colours used means a full palette. A larger count is cut to what the depth can index,
    // 300 at 8 bits becoming 256, which also keeps the loop inside the palette array.
    const std::uint32_t most = 1u << d.bpp;
    std::uint32_t count = colours_used == 0 ? most : std::min(colours_used, most);
    // A palette that does not fit the bytes is refused, not read past.
    if (after_header > data.size() || (data.size() - after_header) / palette_entry < count)
      return std::unexpected(bad("BMP palette cut short"));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t p = static_cast<std::size_t>(after_header) + i * palette_entry;
      // Entries are stored blue, green, red; in a four-byte entry the last byte is skipped.
      d.palette[i] = {data[p + 2], data[p + 1], data[p]};
    }
    d.palette_size = count;
    after_header += std::uint64_t{count} * palette_entry;
  }
  d.pixel_offset = pixels_at ? *pixels_at : after_header;
  // Keeps `data.size() - d.pixel_offset` from wrapping in the row readers. An offset equal to the
  // size passes here and leaves them no bytes.
  if (d.pixel_offset > data.size()) return std::unexpected(bad("BMP pixel data offset"));
  return d;
}

// Rows are padded to whole 32-bit units: 5 pixels at 24 bits are 120 bits, so (120 + 31) / 32 * 4
// = 16 bytes, 15 of them holding pixels.
std::uint64_t row_stride(const Dib& d) { return (std::uint64_t{d.width} * d.bpp + 31) / 32 * 4; }

void put(std::uint8_t* out, bool alpha, std::uint8_t r, std::uint8_t g, std::uint8_t b,
         std::uint8_t a) {
  out[0] = r;
  out[1] = g;
  out[2] = b;
  if (alpha) out[3] = a;
}

// An index past the stored palette draws opaque black instead of failing the picture, so a file
// with a short palette still decodes.
void put_index(const Dib& d, std::uint8_t* out, std::uint32_t index) {
  if (index < d.palette_size)
    put(out, d.alpha, d.palette[index][0], d.palette[index][1], d.palette[index][2], 255);
  else
    put(out, d.alpha, 0, 0, 0, 255);
}

// Uncompressed rows (and bit fields).
DecodeResult<void> read_rows(Bytes data, const Dib& d, DecodedImage& image,
                             const DecodeStop& stop) {
  const std::uint64_t stride = row_stride(d);
  const std::uint64_t used = (std::uint64_t{d.width} * d.bpp + 7) / 8;
  // The last row need not carry its padding.
  const auto body = base::checked_mul(stride, std::uint64_t{d.height - 1});
  // For 5 by 3 pixels at 24 bits this is 16 * 2 + 15 = 47 bytes. Sizes come from the file, so an
  // overflow counts as too long, and the raw `in` pointer below depends on this check.
  const auto need = body ? base::checked_add(*body, used) : std::nullopt;
  if (!need || *need > data.size() - d.pixel_offset)
    return std::unexpected(bad("BMP pixel data cut short"));
  const std::uint32_t bpp_out = bytes_per_pixel(d.format);
  for (std::uint32_t row = 0; row < d.height; ++row) {
    if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
    const std::uint8_t* in = data.data() + d.pixel_offset + stride * row;
    base::ByteReader samples(data.subspan(d.pixel_offset + stride * row, used));
    // The output has its top row first, so a bottom-up file's row 0 lands on the last line.
    const std::uint32_t y = d.top_down ? row : d.height - 1 - row;
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.stride();
    for (std::uint32_t x = 0; x < d.width; ++x, out += bpp_out) {
      switch (d.bpp) {
        case 1:
          // The leftmost pixel is in the highest bit: x = 10 reads byte 1 and shifts by 5.
          put_index(d, out, (in[x / 8] >> (7 - x % 8)) & 1);
          break;
        case 4:
          // The left pixel of each pair is in the high half: x = 3 reads the low half of byte 1.
          put_index(d, out, (in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF);
          break;
        case 8:
          put_index(d, out, in[x]);
          break;
        case 24:
          put(out, d.alpha, in[3 * x + 2], in[3 * x + 1], in[3 * x], 255);
          break;
        case 16:
        case 32: {
          const std::uint32_t px =
              d.bpp == 16 ? samples.le16(2 * std::size_t{x}) : samples.le32(4 * std::size_t{x});
          const std::uint8_t a = d.channels[3].mask != 0 ? d.channels[3].get(px) : 255;
          put(out, d.alpha, d.channels[0].get(px), d.channels[1].get(px), d.channels[2].get(px), a);
          break;
        }
      }
    }
    if (!samples.ok()) return std::unexpected(bad("BMP pixel data cut short"));
  }
  return {};
}

// RLE8 and RLE4: runs and literal groups, end-of-line, end-of-bitmap and
// delta escapes. Pixels the stream never reaches keep palette entry 0; runs
// past the row's end are cut; the stream may end early.
DecodeResult<void> read_rle(Bytes data, const Dib& d, DecodedImage& image, const DecodeStop& stop) {
  const bool four = d.compression == BI_RLE4;
  const std::uint32_t bpp_out = bytes_per_pixel(d.format);
  for (std::uint32_t y = 0; y < d.height; ++y) {
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.stride();
    for (std::uint32_t x = 0; x < d.width; ++x) put_index(d, out + x * bpp_out, 0);
  }
  std::size_t p = static_cast<std::size_t>(d.pixel_offset);
  std::uint32_t x = 0, row = 0;  // row counts from the bottom
  // Draws only inside the picture but moves x on regardless, because a delta can leave x beyond
  // the row's end.
  auto set = [&](std::uint32_t index) {
    if (x < d.width && row < d.height)
      put_index(d,
                image.pixels.data() + std::size_t{d.height - 1 - row} * image.stride() +
                    std::size_t{x} * bpp_out,
                index);
    ++x;
  };
  std::uint32_t last_row = UINT32_MAX;
  // p never passes data.size(), as each step below checks before moving it, so the subtraction
  // cannot wrap.
  while (row < d.height && data.size() - p >= 2) {
    // The stop question is asked when the row changes, not for each code.
    if (row != last_row) {
      if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
      last_row = row;
    }
    const std::uint8_t count = data[p], value = data[p + 1];
    p += 2;
    // A run repeats one byte; with RLE4 its two halves alternate, so count 5 and value 0x12 draw
    // 1, 2, 1, 2, 1.
    if (count > 0) {
      for (std::uint32_t i = 0; i < count && x < d.width; ++i)
        set(four ? (i % 2 == 0 ? value >> 4 : value & 0xF) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++row;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (data.size() - p < 2) break;
      // A delta moves right and up without drawing. If it takes row past the top, the loop
      // condition ends the decoding.
      x += data[p];
      row += data[p + 1];
      p += 2;
    } else {  // literal group, padded to 16 bits
      // An RLE4 group of 5 pixels takes 3 bytes and is padded to 4; the same group in RLE8 takes 5
      // and is padded to 6.
      const std::size_t bytes = four ? (value + 1u) / 2 : value;
      const std::size_t padded = (bytes + 1) & ~std::size_t{1};
      if (data.size() - p < bytes) return std::unexpected(bad("BMP RLE data cut short"));
      for (std::uint32_t i = 0; i < value && x < d.width; ++i)
        set(four ? (i % 2 == 0 ? data[p + i / 2] >> 4 : data[p + i / 2] & 0xF) : data[p + i]);
      // The whole group is passed over even when its pixels were cut at the row's end, or the next
      // code would be read from pixel data. The minimum lets a last group lack its padding byte.
      p += std::min(padded, data.size() - p);
    }
  }
  return {};
}

// The icon's 1-bit mask after the colour rows: a set bit is transparent. A
// 32-bit icon carries its own alpha and uses the mask only when that alpha
// is all zero. A mask cut short leaves the picture opaque.
void apply_icon_mask(Bytes data, const Dib& d, DecodedImage& image) {
  const std::size_t pixels = std::size_t{d.width} * d.height;
  if (d.bpp == 32) {
    bool any = false;
    for (std::size_t i = 0; i < pixels && !any; ++i) any = image.pixels[i * 4 + 3] != 0;
    if (any) return;
    // With no alpha in use, the picture is made opaque first, so the mask below only has to clear
    // pixels.
    for (std::size_t i = 0; i < pixels; ++i) image.pixels[i * 4 + 3] = 255;
  }
  const std::uint64_t stride = (std::uint64_t{d.width} + 31) / 32 * 4;
  const std::uint64_t at = d.pixel_offset + row_stride(d) * d.height;
  // Dividing the bytes left by the stride asks whether all mask rows fit without a product that
  // could overflow.
  if (at > data.size() || (data.size() - at) / stride < d.height) return;
  for (std::uint32_t row = 0; row < d.height; ++row) {
    const std::uint8_t* in = data.data() + at + stride * row;
    std::uint8_t* out = image.pixels.data() + std::size_t{d.height - 1 - row} * image.stride();
    for (std::uint32_t x = 0; x < d.width; ++x)
      if ((in[x / 8] >> (7 - x % 8)) & 1) out[4 * x + 3] = 0;
  }
}

// Allocates, fills and, for an icon, masks the picture. The mask must come last, since the row
// readers write alpha for every pixel they draw and would undo it.
DecodeResult<DecodedImage> decode_dib(Bytes data, const Dib& d, bool icon, const DecodeStop& stop) {
  auto image = allocate_image(d.width, d.height, d.format);
  if (!image) return image;
  auto done = d.compression == BI_RLE8 || d.compression == BI_RLE4
                  ? read_rle(data, d, *image, stop)
                  : read_rows(data, d, *image, stop);
  if (!done) return std::unexpected(done.error());
  if (icon) apply_icon_mask(data, d, *image);
  return image;
}

// A BMP file has 14 bytes before its DIB header: the letters `BM`, and at byte 10 the offset of
// the pixel data, counted from the start of the file.
DecodeResult<Dib> read_bmp(Bytes data, const DecodeLimits& limits) {
  auto head = base::fixed<FILE_HEADER_BYTES>(data);
  if (!head || head->u8<0>() != 'B' || head->u8<1>() != 'M')
    return std::unexpected(bad("BMP file header"));
  return read_dib(data, FILE_HEADER_BYTES, head->le32<10>(), false, limits);
}

}  // namespace

// Goes through the same read_bmp as decode_bmp, so a palette cut short or a size over the limits
// is refused here too, before any pixel is read.
DecodeResult<ImageHeader> read_bmp_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits) {
  auto d = read_bmp(data, limits);
  if (!d) return std::unexpected(d.error());
  return ImageHeader{d->width, d->height, d->format};
}

DecodeResult<DecodedImage> decode_bmp(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop,
                                      std::optional<SizeHint>) {
  auto d = read_bmp(data, limits);
  if (!d) return std::unexpected(d.error());
  return decode_dib(data, *d, false, stop);
}

// An icon's bitmap has no file header: the DIB header is at byte 0, and with no stored data offset
// the rows are taken to follow the palette.
DecodeResult<ImageHeader> read_icon_dib_header(std::span<const std::uint8_t> dib,
                                               const DecodeLimits& limits) {
  auto d = read_dib(dib, 0, std::nullopt, true, limits);
  if (!d) return std::unexpected(d.error());
  return ImageHeader{d->width, d->height, d->format};
}

DecodeResult<DecodedImage> decode_icon_dib(std::span<const std::uint8_t> dib,
                                           const DecodeLimits& limits, const DecodeStop& stop) {
  auto d = read_dib(dib, 0, std::nullopt, true, limits);
  if (!d) return std::unexpected(d.error());
  return decode_dib(dib, *d, true, stop);
}

}  // namespace kld::engine
