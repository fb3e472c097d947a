// libpng reports errors by longjmp: the whole encoding runs in one step
// function that sets the jump target and holds nothing with a destructor. The
// output grows in a malloc'd buffer the caller releases.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/preview/image_encoder.h"
#include "engine/preview/png_errors.h"

namespace kld::engine {

namespace {

// A marker that is compared and never handed to libpng; a job with this level skips both the
// compression and the filter call.
constexpr int LIBRARY_DEFAULT = -1;

// libpng keeps this struct's address as its error pointer and its I/O pointer, so a job must stay
// in place while png lives. Its members must stay plain data, because encode_png clears it with
// memset.
struct PngWriteJob {
  png_structp png;
  png_infop info;
  unsigned char* out;
  // Bytes written so far, never more than capacity, so the subtraction in on_write cannot wrap.
  std::size_t size;
  std::size_t capacity;
  const std::uint8_t* pixels;
  std::size_t stride;
  std::uint32_t width;
  std::uint32_t height;
  int colour_type;
  int level;  // LIBRARY_DEFAULT: the library's own compression and filters
  PngErrorText error;
};

void on_write(png_structp png, png_bytep data, std::size_t n) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  if (n > job->capacity - job->size) {
    // Doubles until the free part holds n. With capacity 65536, size 60000 and n 10000, only 5536
    // bytes are free, so want becomes 131072.
    std::size_t want = job->capacity < 65536 ? 65536 : job->capacity;
    while (want - job->size < n) {
      if (want > SIZE_MAX / 2) png_error(png, "PNG output too large");
      want *= 2;
    }
    // The result goes into its own variable because a failed realloc leaves the old block
    // allocated; job->out still names it for the guard to free.
    auto* grown = static_cast<unsigned char*>(std::realloc(job->out, want));
    if (grown == nullptr) png_error(png, "out of memory for the PNG output");
    job->out = grown;
    job->capacity = want;
  }
  std::memcpy(job->out + job->size, data, n);
  job->size += n;
}
// Memory output has nothing to flush, but a null callback would make libpng use its stdio flush on
// the job pointer.
void on_flush(png_structp) {}

// No object with a destructor lives here.
bool png_write_step(PngWriteJob* job) {
  job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job->error, png_keep_error,
                                     png_ignore_warning);
  if (job->png == nullptr) return false;
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) return false;
  // The two create calls above report failure by returning null; errors in the calls below land
  // here.
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_write_fn(job->png, job, on_write, on_flush);
  png_set_IHDR(job->png, job->info, job->width, job->height, 8, job->colour_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job->level != LIBRARY_DEFAULT) {
    png_set_compression_level(job->png, job->level);
    png_set_filter(job->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  }
  png_write_info(job->png, job->info);
  for (std::uint32_t y = 0; y < job->height; ++y)
    png_write_row(job->png, job->pixels + std::size_t{y} * job->stride);
  png_write_end(job->png, job->info);
  return true;
}

// Declared after the job, so it runs first and covers each return of encode_png. The output came
// from realloc and therefore goes back through free.
struct PngWriteGuard {
  PngWriteJob& job;
  ~PngWriteGuard() {
    if (job.png != nullptr) png_destroy_write_struct(&job.png, &job.info);
    std::free(job.out);
  }
};

int colour_type_of(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray8:
      return PNG_COLOR_TYPE_GRAY;
    case PixelFormat::GrayA8:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PixelFormat::RGB8:
      return PNG_COLOR_TYPE_RGB;
    case PixelFormat::RGBA8:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB_ALPHA;
}

EncodeResult<void> encode_png(const DecodedImage& image, int level,
                              std::vector<std::uint8_t>& sink) {
  // The row loop reads height rows of stride bytes unchecked, so the buffer must match exactly.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.stride() * image.height)
    return std::unexpected(EncodeError("Invalid image buffer for PNG encoding"));
  PngWriteJob job;
  // Zeroing gives the guard null pointers, realloc a null block to start from and the error text
  // an empty string.
  std::memset(&job, 0, sizeof job);
  PngWriteGuard guard{job};
  job.pixels = image.pixels.data();
  job.stride = image.stride();
  job.width = image.width;
  job.height = image.height;
  job.colour_type = colour_type_of(image.format);
  job.level = level;
  if (!png_write_step(&job))
    return std::unexpected(
        EncodeError(job.error.text[0] ? job.error.text : "PNG encoder could not start"));
  try {
    // Appends after whatever sink already holds, and only once the whole PNG is finished, so a
    // failed encoding adds nothing.
    sink.insert(sink.end(), job.out, job.out + job.size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EncodeError("out of memory for the PNG output"));
  }
  return {};
}

}  // namespace

EncodeResult<void> encode_preview_image(const DecodedImage& image,
                                        std::vector<std::uint8_t>& sink) {
  return encode_png(image, LIBRARY_DEFAULT, sink);
}

// Uses level 1 with all filters enabled, and drops the error text.
std::optional<std::vector<std::uint8_t>> encode_png_bytes(const DecodedImage& image) {
  std::vector<std::uint8_t> out;
  if (!encode_png(image, 1, out)) return std::nullopt;
  return out;
}

}  // namespace kld::engine
