/*
 * Decodes the first frame of a GIF held in memory onto an RGBA canvas of the logical screen's
 * size. giflib pulls bytes through a callback over a cursor, and opening checks the screen size
 * against the limits before any pixel buffer is allocated. The decoder then steps through the
 * records, remembers the transparent index from extensions, and returns as soon as one image has
 * been drawn. Reading only the header shares the same opening step.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/preview/format_decoders.h"

namespace kld::engine {

namespace {

// The cursor giflib reads through. The handle keeps a pointer to it, so it must outlive the
// handle; callers declare it first for that reason.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int read_input(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  if (n <= 0) return 0;
  // Never takes more than what is left, so pos cannot pass size and the subtraction cannot wrap.
  // With 10 bytes left and 16 asked for, 10 are copied and returned, and giflib sees the short
  // read.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

// Closes the handle on every way out, including the early error returns. The close error is
// dropped, as the result is already settled by then.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

DecodeError gif_error(const char* what, int code) {
  const char* text = GifErrorString(code);
  return DecodeError::malformed(std::string(what) + ": " +
                                (text != nullptr ? text : "giflib error"));
}

struct Opened {
  GifHandle gif;
  ImageHeader header;
};

DecodeResult<Opened> open_gif(Input& input, const DecodeLimits& limits) {
  int error = 0;
  GifHandle gif(DGifOpen(&input, read_input, &error));
  if (!gif) return std::unexpected(gif_error("GIF header", error));
  // giflib's sizes are signed; a negative one becomes 0 here instead of a huge unsigned number.
  const auto w = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  const auto h = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (auto ok = check_header_limits(limits, w, h, PixelFormat::RGBA8); !ok)
    return std::unexpected(ok.error());
  return Opened{std::move(gif), ImageHeader{w, h, PixelFormat::RGBA8}};
}

// Rows of an interlaced frame come in four passes.
std::vector<std::uint32_t> row_order(std::uint32_t height, bool interlaced) {
  std::vector<std::uint32_t> rows;
  rows.reserve(height);
  if (!interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  constexpr std::uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (std::uint32_t y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}

}  // namespace

DecodeResult<ImageHeader> read_gif_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits) {
  Input input{data.data(), data.size(), 0};
  auto opened = open_gif(input, limits);
  if (!opened) return std::unexpected(opened.error());
  return opened->header;
}

DecodeResult<DecodedImage> decode_gif(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop,
                                      std::optional<SizeHint>) {
  Input input{data.data(), data.size(), 0};
  auto opened = open_gif(input, limits);
  if (!opened) return std::unexpected(opened.error());
  GifFileType* gif = opened->gif.get();
  // This value is -1, which no palette index equals, so without a graphics control extension no
  // index is treated as transparent.
  int transparent = NO_TRANSPARENT_COLOR;

  for (;;) {
    if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR)
      return std::unexpected(gif_error("GIF record", gif->Error));
    if (record == TERMINATE_RECORD_TYPE)
      return std::unexpected(DecodeError::malformed("GIF without an image"));
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return std::unexpected(gif_error("GIF extension", gif->Error));
      bool first = true;
      // The extension's blocks are read to the end, even when they are of no use, because the next
      // record starts only after them.
      while (block != nullptr) {
        // The first byte of a block is its length and the data follows it, hence block + 1. Only
        // the first block of a graphics control extension is read, and when several such
        // extensions precede the image the last valid one sets the index.
        if (first && code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
          GraphicsControlBlock gcb;
          if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
            transparent = gcb.TransparentColor;
        }
        first = false;
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
          return std::unexpected(gif_error("GIF extension", gif->Error));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageHeader(gif) == GIF_ERROR)
      return std::unexpected(gif_error("GIF image descriptor", gif->Error));
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
      return std::unexpected(DecodeError::malformed("GIF frame size"));
    const auto fw = static_cast<std::uint32_t>(desc.Width);
    const auto fh = static_cast<std::uint32_t>(desc.Height);
    // The frame has its own size, apart from the screen checked at opening. This bounds the line
    // buffer and the row list, which are sized from it.
    if (fw > limits.max_width || fh > limits.max_height)
      return std::unexpected(DecodeError::limits("GIF frame larger than the limits"));
    // The frame's own colour table takes precedence over the screen's.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0)
      return std::unexpected(DecodeError::malformed("GIF frame without a colour table"));

    auto image = allocate_image(opened->header.width, opened->header.height, PixelFormat::RGBA8);
    if (!image) return image;
    std::vector<GifPixelType> line(fw);
    const std::uint32_t left = static_cast<std::uint32_t>(desc.Left);
    const std::uint32_t top = static_cast<std::uint32_t>(desc.Top);
    for (std::uint32_t y : row_order(fh, desc.Interlace)) {
      if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
      // Lines must be read in file order, so a row that falls outside the screen is still decoded
      // before it is skipped.
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
        return std::unexpected(gif_error("GIF image data", gif->Error));
      const std::uint64_t cy = std::uint64_t{top} + y;
      if (cy >= image->height || left >= image->width) continue;
      // Cuts the row at the screen's right edge: a frame 100 wide at left 60 on a screen 120 wide
      // draws 60 pixels. The check above keeps the subtraction from wrapping.
      const std::uint32_t n = std::min(fw, image->width - left);
      std::uint8_t* out = image->pixels.data() + cy * image->stride() + std::size_t{left} * 4;
      for (std::uint32_t x = 0; x < n; ++x, out += 4) {
        const int index = line[x];
        // Pixel values can exceed a short colour table, so an index past its end is skipped before
        // it is used for the lookup.
        if (index == transparent || index >= map->ColorCount) continue;  // stays transparent
        const GifColorType& c = map->Colors[index];
        out[0] = c.Red;
        out[1] = c.Green;
        out[2] = c.Blue;
        out[3] = 255;
      }
    }
    return image;
  }
}

}  // namespace kld::engine
