// libpng reports errors by longjmp. Every libpng call that can fail runs in
// one of the two step functions below, which set the jump target themselves
// and hold nothing with a destructor, so the jump never crosses a C++ frame;
// the buffers and the library state's release live in the caller.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "engine/preview/format_decoders.h"
#include "engine/preview/png_errors.h"

namespace kld::engine {

namespace {

// Largest ancillary chunk libpng may hold in memory (text, profiles); image
// data is streamed and not bound by it.
constexpr png_alloc_size_t CHUNK_MALLOC_MAX = 8'388'608;
constexpr png_uint_32 CHUNK_CACHE_MAX = 128;

// libpng sizes a text chunk's buffer from the length the chunk declares,
// without the chunk limit above, so a few hundred bytes that declare a 2 GiB
// tEXt would have it allocate 2 GiB before the read finds the data missing.
// Every allocation libpng makes goes through this one, which refuses
// anything larger than the largest chunk it may keep; libpng then skips the
// chunk as it does any it cannot hold. Rows are far smaller: the widest the
// limits allow is 20,000 pixels of 8 bytes.
constexpr png_alloc_size_t LIBPNG_ALLOC_MAX = CHUNK_MALLOC_MAX + 1;

png_voidp bounded_malloc(png_structp, png_alloc_size_t n) {
  return n > LIBPNG_ALLOC_MAX ? nullptr : std::malloc(n);
}

void bounded_free(png_structp, png_voidp p) { std::free(p); }

struct PngReadJob {
  png_structp png;
  png_infop info;
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  png_uint_32 max_width;
  png_uint_32 max_height;
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  int passes;
  std::size_t row_bytes;
  std::uint8_t* pixels;
  const DecodeStop* stop;
  bool stopped;
  PngErrorText error;
};

void on_read(png_structp png, png_bytep out, std::size_t n) {
  auto* job = static_cast<PngReadJob*>(png_get_io_ptr(png));
  if (n > job->size - job->pos) png_error(png, "PNG data ends early");
  std::memcpy(out, job->data + job->pos, n);
  job->pos += n;
}

// Header and transforms. No object with a destructor lives here.
bool png_read_header_step(PngReadJob* job) {
  job->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &job->error, png_keep_error,
                                      png_ignore_warning, nullptr, bounded_malloc, bounded_free);
  if (job->png == nullptr) return false;
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) return false;
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_read_fn(job->png, job, on_read);
  png_set_user_limits(job->png, job->max_width, job->max_height);
  png_set_chunk_malloc_max(job->png, CHUNK_MALLOC_MAX);
  png_set_chunk_cache_max(job->png, CHUNK_CACHE_MAX);
  png_set_keep_unknown_chunks(job->png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_read_info(job->png, job->info);
  png_set_expand(job->png);
  png_set_strip_16(job->png);
  job->passes = png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  job->width = png_get_image_width(job->png, job->info);
  job->height = png_get_image_height(job->png, job->info);
  job->channels = png_get_channels(job->png, job->info);
  job->row_bytes = png_get_rowbytes(job->png, job->info);
  return true;
}

// The rows, every pass of an interlaced image into the same buffer. No
// object with a destructor lives here; the stop is asked before each row.
bool png_read_rows_step(PngReadJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  for (int pass = 0; pass < job->passes; ++pass) {
    for (png_uint_32 y = 0; y < job->height; ++y) {
      if (stop_requested(*job->stop)) {
        job->stopped = true;
        return false;
      }
      png_read_row(job->png, job->pixels + std::size_t{y} * job->row_bytes, nullptr);
    }
  }
  return true;
}

struct PngReadGuard {
  PngReadJob& job;
  ~PngReadGuard() {
    if (job.png != nullptr) png_destroy_read_struct(&job.png, &job.info, nullptr);
  }
};

std::optional<PixelFormat> format_of(int channels) {
  switch (channels) {
    case 1:
      return PixelFormat::Gray8;
    case 2:
      return PixelFormat::GrayA8;
    case 3:
      return PixelFormat::RGB8;
    case 4:
      return PixelFormat::RGBA8;
    default:
      return std::nullopt;
  }
}

DecodeResult<ImageHeader> begin(PngReadJob& job, std::span<const std::uint8_t> data,
                                const DecodeLimits& limits) {
  // The declared size from IHDR before libpng sees anything, so a size past
  // the limits is told apart from damage; libpng's own user limits stay on.
  auto ihdr = base::fixed<24>(data);
  if (!ihdr || std::memcmp(ihdr->checked().data() + 12, "IHDR", 4) != 0)
    return std::unexpected(DecodeError::malformed("PNG without an IHDR chunk"));
  const std::uint32_t w = ihdr->be32<16>(), h = ihdr->be32<20>();
  if (w > limits.max_width || h > limits.max_height)
    return std::unexpected(check_header_limits(limits, w, h, PixelFormat::Gray8).error());

  std::memset(&job, 0, sizeof job);
  job.data = data.data();
  job.size = data.size();
  job.max_width = limits.max_width;
  job.max_height = limits.max_height;
  if (!png_read_header_step(&job))
    return std::unexpected(
        DecodeError::malformed(job.error.text[0] ? job.error.text : "libpng refused"));
  const auto format = format_of(job.channels);
  if (!format || job.row_bytes != std::size_t{job.width} * static_cast<unsigned>(job.channels))
    return std::unexpected(DecodeError::unsupported("PNG sample layout"));
  if (auto ok = check_header_limits(limits, job.width, job.height, *format); !ok)
    return std::unexpected(ok.error());
  return ImageHeader{job.width, job.height, *format};
}

}  // namespace

DecodeResult<ImageHeader> read_png_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits) {
  PngReadJob job;
  PngReadGuard guard{job};
  job.png = nullptr;
  return begin(job, data, limits);
}

DecodeResult<DecodedImage> decode_png(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop,
                                      std::optional<SizeHint>) {
  PngReadJob job;
  job.png = nullptr;
  PngReadGuard guard{job};
  auto header = begin(job, data, limits);
  if (!header) return std::unexpected(header.error());
  auto image = allocate_image(header->width, header->height, header->format);
  if (!image) return image;
  job.pixels = image->pixels.data();
  job.stop = &stop;
  if (!png_read_rows_step(&job)) {
    if (job.stopped) return std::unexpected(DecodeError::stopped());
    return std::unexpected(
        DecodeError::malformed(job.error.text[0] ? job.error.text : "libpng refused"));
  }
  return image;
}

}  // namespace kld::engine
