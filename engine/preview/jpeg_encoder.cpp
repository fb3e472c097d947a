// libjpeg's exit routine longjmps: the whole encoding runs in one step
// function that sets the jump target and holds nothing with a destructor. The
// library's memory destination hands a malloc'd buffer the caller releases.
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/preview/image_encoder.h"
#include "engine/preview/jpeg_errors.h"

namespace kld::engine {

namespace {

// Kept on the heap through a pointer, not in step-function locals, because locals changed after
// setjmp are indeterminate once longjmp returns.
struct JpegWriteJob {
  jpeg_compress_struct cinfo;
  JpegErrors err;
  bool created;
  unsigned char* out;
  unsigned long size;
  const std::uint8_t* pixels;
  std::size_t stride;
  std::uint32_t width;
  std::uint32_t height;
  int quality;
};

// No object with a destructor lives here.
bool jpeg_write_step(JpegWriteJob* job) {
  job->cinfo.err = jpeg_errors_install(job->err);
  if (setjmp(job->err.jump)) return false;
  jpeg_create_compress(&job->cinfo);
  job->created = true;
  // With `out` null and `size` zero, the library allocates its own buffer. The length is final
  // once jpeg_finish_compress has run.
  jpeg_mem_dest(&job->cinfo, &job->out, &job->size);
  job->cinfo.image_width = job->width;
  job->cinfo.image_height = job->height;
  job->cinfo.input_components = 3;
  job->cinfo.in_color_space = JCS_RGB;
  // The defaults are derived from in_color_space, so that is set first; quality comes after
  // because this call resets the quantisation tables.
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, job->quality, TRUE);
  jpeg_start_compress(&job->cinfo, TRUE);
  // The library advances next_scanline as it takes rows, so there is no separate counter.
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(job->pixels + std::size_t{job->cinfo.next_scanline} * job->stride);
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  return true;
}

struct JpegWriteGuard {
  JpegWriteJob* job;
  // The library state lives inside the job and must be destroyed before the job is deleted.
  ~JpegWriteGuard() {
    if (job->created) jpeg_destroy_compress(&job->cinfo);
    std::free(job->out);
    delete job;
  }
};

}  // namespace

EncodeResult<std::vector<std::uint8_t>> encode_jpeg(const DecodedImage& rgb, int quality) {
  // The exact size match keeps every row pointer inside the buffer: a stride of 12 and a height of
  // 2 need exactly 24 bytes.
  if (rgb.format != PixelFormat::RGB8 || rgb.width == 0 || rgb.height == 0 ||
      rgb.pixels.size() != rgb.stride() * rgb.height || quality < 1 || quality > 100)
    return std::unexpected(EncodeError("Invalid image buffer for JPEG encoding"));
  JpegWriteGuard guard{new JpegWriteJob};
  JpegWriteJob& job = *guard.job;
  // The guard's release relies on these zeros: `created` false and `out` null mean there is
  // nothing to destroy or free.
  std::memset(&job, 0, sizeof job);
  job.pixels = rgb.pixels.data();
  job.stride = rgb.stride();
  job.width = rgb.width;
  job.height = rgb.height;
  job.quality = quality;
  if (!jpeg_write_step(&job))
    return std::unexpected(EncodeError(job.err.text[0] ? job.err.text : "JPEG encoder failed"));
  try {
    // Copied because the guard frees the library's buffer on return, also when this allocation
    // throws.
    return std::vector<std::uint8_t>(job.out, job.out + job.size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EncodeError("out of memory for the JPEG output"));
  }
}

EncodeResult<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const DecodedImage& image) {
  if (image.format == PixelFormat::RGB8) return encode_jpeg(image, THUMBNAIL_JPEG_QUALITY);
  try {
    return encode_jpeg(to_rgb8(image), THUMBNAIL_JPEG_QUALITY);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EncodeError("out of memory for the JPEG input"));
  }
}

}  // namespace kld::engine
