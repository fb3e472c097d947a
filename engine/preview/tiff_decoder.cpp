#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/preview/format_decoders.h"

namespace kld::engine {

namespace {

// Rows rendered per step of the RGBA renderer are held to about this many
// bytes of 32-bit pixels, whatever the strip or tile height says.
constexpr std::size_t RGBA_BAND_BYTES = 16u << 20;

struct Input {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t pos;
  // The first error libtiff reported on this handle. A plain buffer: the
  // handler runs inside libtiff's C frames, where nothing may throw.
  char error[512];
};

tmsize_t read_proc(thandle_t h, void* out, tmsize_t n) {
  auto* in = static_cast<Input*>(h);
  if (n <= 0 || in->pos >= in->size) return 0;
  const std::uint64_t take =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, take);
  in->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<Input*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR)
    base = in->pos;
  else if (whence == SEEK_END)
    base = in->size;
  else if (whence != SEEK_SET)
    return static_cast<toff_t>(-1);
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  in->pos = base + off;
  return in->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Input*>(h)->size; }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* in = static_cast<Input*>(user);
  if (in->error[0] == '\0') {
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::snprintf(in->error, sizeof in->error, "%s: %s", module != nullptr ? module : "libtiff",
                  text);
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

DecodeError tiff_error(const Input& in, const char* what) {
  return DecodeError::malformed(std::string(in.error[0] != '\0' ? in.error : what));
}

enum class Route { Rows, Rgba };

struct Layout {
  std::uint32_t width = 0, height = 0;
  PixelFormat format = PixelFormat::RGB8;
  Route route = Route::Rgba;
  bool premultiplied = false;  // the RGBA renderer hands alpha premultiplied
};

bool alpha_extra(TIFF* tif, std::uint16_t* kind) {
  std::uint16_t count = 0;
  std::uint16_t* kinds = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || kinds == nullptr)
    return false;
  if (kinds[0] != EXTRASAMPLE_ASSOCALPHA && kinds[0] != EXTRASAMPLE_UNASSALPHA) return false;
  *kind = kinds[0];
  return true;
}

DecodeResult<Layout> layout_of(TIFF* tif, Input& in, const DecodeLimits& limits) {
  Layout l;
  std::uint16_t spp = 1, bits = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
                compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height))
    return std::unexpected(tiff_error(in, "TIFF without a size"));
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  std::uint16_t alpha_kind = 0;
  const bool alpha = spp > 1 && alpha_extra(tif, &alpha_kind);
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (grey)
    l.format = alpha ? PixelFormat::GrayA8 : PixelFormat::Gray8;
  else
    l.format = alpha ? PixelFormat::RGBA8 : PixelFormat::RGB8;
  if (auto ok = check_header_limits(limits, l.width, l.height, l.format); !ok)
    return std::unexpected(ok.error());

  // JPEG-compressed YCbCr is handed out as RGB by the codec itself.
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && spp == 3) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  const bool rows_fit =
      !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && bits == 8 &&
      compression != COMPRESSION_OJPEG &&
      ((photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || (spp == 2 && alpha))) ||
       (photometric == PHOTOMETRIC_RGB && (spp == 3 || (spp == 4 && alpha))));
  // Stored premultiplied alpha is read back through the renderer, which
  // leaves every alpha premultiplied and is undone in one place.
  if (rows_fit && !(alpha && alpha_kind == EXTRASAMPLE_ASSOCALPHA) &&
      TIFFScanlineSize64(tif) == std::uint64_t{l.width} * spp) {
    l.route = Route::Rows;
  } else {
    l.route = Route::Rgba;
    l.premultiplied = alpha;
  }
  return l;
}

struct Opened {
  TiffHandle tif;
  Layout layout;
};

DecodeResult<Opened> open_tiff(Input& in, const DecodeLimits& limits) {
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  if (!options) return std::unexpected(DecodeError::limits("TIFF options"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      options.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(limits.max_alloc, INT64_MAX)));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &in);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &in);
  // "m": libtiff reads through the procedures above and never maps.
  TiffHandle tif(TIFFClientOpenExt("image", "rm", &in, read_proc, write_proc, seek_proc, close_proc,
                                   size_proc, map_proc, unmap_proc, options.get()));
  if (!tif) return std::unexpected(tiff_error(in, "TIFF header"));
  auto layout = layout_of(tif.get(), in, limits);
  if (!layout) return std::unexpected(layout.error());
  return Opened{std::move(tif), *layout};
}

// Whole strips decoded straight into the picture's rows; the stop is asked
// per strip.
DecodeResult<void> read_rows(TIFF* tif, Input& in, DecodedImage& image, const DecodeStop& stop) {
  std::uint32_t strip_rows = 0;
  if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip_rows) || strip_rows == 0)
    return std::unexpected(tiff_error(in, "TIFF strip layout"));
  strip_rows = std::min(strip_rows, image.height);
  const std::uint32_t strips = (image.height - 1) / strip_rows + 1;
  if (TIFFNumberOfStrips(tif) < strips) return std::unexpected(tiff_error(in, "TIFF strip count"));
  for (std::uint32_t s = 0; s < strips; ++s) {
    if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
    const std::uint32_t first = s * strip_rows;
    const std::uint32_t rows = std::min(strip_rows, image.height - first);
    const std::size_t want = std::size_t{rows} * image.stride();
    const tmsize_t got =
        TIFFReadEncodedStrip(tif, s, image.pixels.data() + std::size_t{first} * image.stride(),
                             static_cast<tmsize_t>(want));
    if (got < 0 || static_cast<std::size_t>(got) != want)
      return std::unexpected(tiff_error(in, "TIFF strip data"));
  }
  return {};
}

struct RgbaEnd {
  TIFFRGBAImage* img;
  ~RgbaEnd() { TIFFRGBAImageEnd(img); }
};

void pack_rgba(const std::uint32_t* raster, std::size_t count, DecodedImage& image,
               std::size_t first_pixel, bool premultiplied) {
  const std::uint32_t bpp = bytes_per_pixel(image.format);
  std::uint8_t* out = image.pixels.data() + first_pixel * bpp;
  for (std::size_t i = 0; i < count; ++i, out += bpp) {
    const std::uint32_t p = raster[i];
    std::uint32_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p);
    const std::uint32_t a = TIFFGetA(p);
    if (premultiplied && a != 0 && a != 255) {
      r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
    }
    switch (image.format) {
      case PixelFormat::Gray8:
        out[0] = static_cast<std::uint8_t>(r);
        break;
      case PixelFormat::GrayA8:
        out[0] = static_cast<std::uint8_t>(r);
        out[1] = static_cast<std::uint8_t>(a);
        break;
      case PixelFormat::RGB8:
        out[0] = static_cast<std::uint8_t>(r);
        out[1] = static_cast<std::uint8_t>(g);
        out[2] = static_cast<std::uint8_t>(b);
        break;
      case PixelFormat::RGBA8:
        out[0] = static_cast<std::uint8_t>(r);
        out[1] = static_cast<std::uint8_t>(g);
        out[2] = static_cast<std::uint8_t>(b);
        out[3] = static_cast<std::uint8_t>(a);
        break;
    }
  }
}

DecodeResult<void> read_rgba(TIFF* tif, Input& in, const Layout& layout, DecodedImage& image,
                             const DecodeStop& stop) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message))
    return std::unexpected(DecodeError::unsupported(std::string("TIFF layout: ") + message));
  TIFFRGBAImage img;
  std::memset(&img, 0, sizeof img);
  if (!TIFFRGBAImageBegin(&img, tif, 1, message))
    return std::unexpected(DecodeError::malformed(std::string("TIFF layout: ") + message));
  RgbaEnd end{&img};
  // Stored order, no flips: the rows come out as the file holds them.
  img.req_orientation = img.orientation;

  // A band follows the strip or tile height, so a strip is decoded once,
  // unless that would pass the band's byte bound.
  std::uint32_t natural = layout.height;
  if (TIFFIsTiled(tif)) {
    std::uint32_t tile_rows = 0;
    if (TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_rows) && tile_rows != 0) natural = tile_rows;
  } else {
    std::uint32_t strip_rows = 0;
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip_rows) && strip_rows != 0)
      natural = strip_rows;
  }
  const std::uint32_t bound = static_cast<std::uint32_t>(
      std::max<std::size_t>(1, RGBA_BAND_BYTES / (std::size_t{layout.width} * 4)));
  const std::uint32_t band = std::max<std::uint32_t>(1, std::min({natural, bound, layout.height}));
  std::unique_ptr<std::uint32_t[]> raster(new (std::nothrow)
                                              std::uint32_t[std::size_t{layout.width} * band]);
  if (!raster) return std::unexpected(DecodeError::limits("out of memory for a TIFF band"));
  for (std::uint32_t y = 0; y < layout.height; y += band) {
    if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
    const std::uint32_t rows = std::min(band, layout.height - y);
    img.row_offset = static_cast<int>(y);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.get(), layout.width, rows))
      return std::unexpected(tiff_error(in, "TIFF image data"));
    pack_rgba(raster.get(), std::size_t{layout.width} * rows, image, std::size_t{y} * layout.width,
              layout.premultiplied);
  }
  return {};
}

}  // namespace

DecodeResult<ImageHeader> read_tiff_header(std::span<const std::uint8_t> data,
                                           const DecodeLimits& limits) {
  Input in{data.data(), data.size(), 0, {}};
  auto opened = open_tiff(in, limits);
  if (!opened) return std::unexpected(opened.error());
  return ImageHeader{opened->layout.width, opened->layout.height, opened->layout.format};
}

DecodeResult<DecodedImage> decode_tiff(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits, const DecodeStop& stop,
                                       std::optional<SizeHint>) {
  Input in{data.data(), data.size(), 0, {}};
  auto opened = open_tiff(in, limits);
  if (!opened) return std::unexpected(opened.error());
  const Layout& layout = opened->layout;
  auto image = allocate_image(layout.width, layout.height, layout.format);
  if (!image) return image;
  auto done = layout.route == Route::Rows ? read_rows(opened->tif.get(), in, *image, stop)
                                          : read_rgba(opened->tif.get(), in, layout, *image, stop);
  if (!done) return std::unexpected(done.error());
  return image;
}

}  // namespace kld::engine
