// libjpeg reports errors through an exit routine that must not return; here
// it longjmps. Every libjpeg call runs in one of the two step functions below,
// which set the jump target themselves and hold nothing with a destructor, so
// the jump never crosses a C++ frame. The caller owns the buffers and the
// library state's release.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <new>

#include "engine/preview/format_decoders.h"
#include "engine/preview/jpeg_errors.h"
#include "engine/preview/resample.h"

namespace kld::engine {

namespace {

// A progressive JPEG may hold any number of scans, each a pass over the
// coefficients; past this many the input is a decode bomb, not a picture.
constexpr int MAX_SCANS = 500;

struct JpegReadJob {
  jpeg_decompress_struct cinfo;
  JpegErrors err;
  jpeg_source_mgr src;
  jpeg_progress_mgr progress;
  bool created;
  const std::uint8_t* data;
  std::size_t size;
  long max_memory;
  std::uint32_t target_width;  // 0: no hint
  std::uint32_t target_height;
  std::uint32_t image_width;
  std::uint32_t image_height;
  std::uint32_t out_width;
  std::uint32_t out_height;
  int out_components;
  bool cmyk;
  bool adobe;
  std::uint8_t* pixels;
  std::uint8_t* cmyk_row;
  const DecodeStop* stop;
  bool stopped;
};

JpegReadJob* job_of(j_common_ptr cinfo) { return static_cast<JpegReadJob*>(cinfo->client_data); }

[[noreturn]] void fail_with(JpegReadJob* job, const char* text) { jpeg_fail(job->err, text); }

void on_init_source(j_decompress_ptr) {}
void on_term_source(j_decompress_ptr) {}

// Every byte was handed over at the start: asking for more means the data
// ended before the end-of-image marker.
boolean on_fill_input_buffer(j_decompress_ptr cinfo) {
  fail_with(job_of(reinterpret_cast<j_common_ptr>(cinfo)), "JPEG data ends before its end marker");
}

void on_skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto& src = *cinfo->src;
  if (static_cast<unsigned long>(count) > src.bytes_in_buffer)
    fail_with(job_of(reinterpret_cast<j_common_ptr>(cinfo)),
              "JPEG data ends before its end marker");
  src.next_input_byte += count;
  src.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void on_progress(j_common_ptr cinfo) {
  auto* job = job_of(cinfo);
  if (job->cinfo.input_scan_number > MAX_SCANS) fail_with(job, "JPEG holds more than 500 scans");
  if (stop_requested(*job->stop)) {
    job->stopped = true;
    fail_with(job, "stopped");
  }
}

// The smallest M of M/8 whose picture covers the target on both sides.
unsigned scale_for(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
  for (unsigned m = 1; m < 8; ++m) {
    const std::uint64_t sw = (std::uint64_t{w} * m + 7) / 8, sh = (std::uint64_t{h} * m + 7) / 8;
    if (sw >= tw && sh >= th) return m;
  }
  return 8;
}

// Header, colour space and scale. No object with a destructor lives here.
bool jpeg_header_step(JpegReadJob* job) {
  // Warnings (corrupt data the decoder can step over) are tolerated.
  job->cinfo.err = jpeg_errors_install(job->err);
  job->cinfo.client_data = job;
  if (setjmp(job->err.jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  job->created = true;
  job->cinfo.client_data = job;
  job->cinfo.mem->max_memory_to_use = job->max_memory;
  job->src.init_source = on_init_source;
  job->src.fill_input_buffer = on_fill_input_buffer;
  job->src.skip_input_data = on_skip_input_data;
  job->src.resync_to_restart = jpeg_resync_to_restart;
  job->src.term_source = on_term_source;
  job->src.next_input_byte = job->data;
  job->src.bytes_in_buffer = job->size;
  job->cinfo.src = &job->src;
  job->progress.progress_monitor = on_progress;
  job->cinfo.progress = &job->progress;
  if (jpeg_read_header(&job->cinfo, TRUE) != JPEG_HEADER_OK)
    fail_with(job, "JPEG without an image");
  job->image_width = job->cinfo.image_width;
  job->image_height = job->cinfo.image_height;
  switch (job->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      job->cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      job->cinfo.out_color_space = JCS_CMYK;
      job->cmyk = true;
      break;
    default:
      job->cinfo.out_color_space = JCS_RGB;
      break;
  }
  job->adobe = job->cinfo.saw_Adobe_marker != 0;
  if (job->target_width != 0 && job->image_width != 0 && job->image_height != 0) {
    job->cinfo.scale_num =
        scale_for(job->image_width, job->image_height, job->target_width, job->target_height);
    job->cinfo.scale_denom = 8;
  }
  jpeg_calc_output_dimensions(&job->cinfo);
  job->out_width = job->cinfo.output_width;
  job->out_height = job->cinfo.output_height;
  job->out_components = job->cinfo.output_components;
  return true;
}

// Adobe writers store CMYK inverted (255 = no ink); others plain.
void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    const unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

// The scanlines, then the rest of the data up to the end marker. No object
// with a destructor lives here; the stop is asked before each row and by the
// progress monitor between scans.
bool jpeg_rows_step(JpegReadJob* job) {
  if (setjmp(job->err.jump)) return false;
  jpeg_start_decompress(&job->cinfo);
  if (job->cinfo.output_width != job->out_width || job->cinfo.output_height != job->out_height ||
      job->cinfo.output_components != job->out_components)
    fail_with(job, "JPEG output size changed at decompression");
  const std::size_t stride =
      std::size_t{job->out_width} * (job->cmyk ? 3u : static_cast<unsigned>(job->out_components));
  while (job->cinfo.output_scanline < job->cinfo.output_height) {
    if (stop_requested(*job->stop)) {
      job->stopped = true;
      return false;
    }
    const std::size_t y = job->cinfo.output_scanline;
    JSAMPROW row = job->cmyk ? job->cmyk_row : job->pixels + y * stride;
    if (jpeg_read_scanlines(&job->cinfo, &row, 1) != 1) fail_with(job, "JPEG scanline missing");
    if (job->cmyk) cmyk_to_rgb(job->cmyk_row, job->pixels + y * stride, job->out_width, job->adobe);
  }
  jpeg_finish_decompress(&job->cinfo);
  return true;
}

struct JpegReadGuard {
  JpegReadJob* job;
  ~JpegReadGuard() {
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    delete[] job->cmyk_row;
    delete job;
  }
};

JpegReadJob* new_job(std::span<const std::uint8_t> data, const DecodeLimits& limits,
                     const DecodeStop& stop) {
  auto* job = new JpegReadJob;
  std::memset(job, 0, sizeof *job);
  job->data = data.data();
  job->size = data.size();
  job->max_memory = static_cast<long>(std::min<std::uint64_t>(limits.max_alloc, LONG_MAX));
  job->stop = &stop;
  return job;
}

DecodeResult<ImageHeader> header_of(JpegReadJob& job, const DecodeLimits& limits) {
  if (!jpeg_header_step(&job)) {
    if (job.stopped) return std::unexpected(DecodeError::stopped());
    return std::unexpected(DecodeError::malformed(job.err.text));
  }
  PixelFormat format;
  if (job.cmyk && job.out_components == 4)
    format = PixelFormat::RGB8;
  else if (!job.cmyk && job.out_components == 1)
    format = PixelFormat::Gray8;
  else if (!job.cmyk && job.out_components == 3)
    format = PixelFormat::RGB8;
  else
    return std::unexpected(DecodeError::unsupported("JPEG colour components"));
  if (auto ok = check_header_limits(limits, job.image_width, job.image_height, format); !ok)
    return std::unexpected(ok.error());
  return ImageHeader{job.image_width, job.image_height, format};
}

const DecodeStop NEVER_STOP;

}  // namespace

DecodeResult<ImageHeader> read_jpeg_header(std::span<const std::uint8_t> data,
                                           const DecodeLimits& limits) {
  JpegReadGuard guard{new_job(data, limits, NEVER_STOP)};
  return header_of(*guard.job, limits);
}

DecodeResult<DecodedImage> decode_jpeg(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits, const DecodeStop& stop,
                                       std::optional<SizeHint> hint) {
  JpegReadGuard guard{new_job(data, limits, stop)};
  JpegReadJob& job = *guard.job;
  if (hint && hint->box_width != 0 && hint->box_height != 0) {
    // The hint's target is reckoned from the header's size, which is not
    // known yet: read the header once without a scale to learn it.
    auto probe = read_jpeg_header(data, limits);
    if (!probe) return std::unexpected(probe.error());
    const auto target = fit_size(probe->width, probe->height, hint->box_width, hint->box_height);
    job.target_width = target.width;
    job.target_height = target.height;
  }
  auto header = header_of(job, limits);
  if (!header) return std::unexpected(header.error());
  // The buffer holds the (possibly scaled) output; the limits were held
  // against the header's size.
  auto image = allocate_image(job.out_width, job.out_height, header->format);
  if (!image) return image;
  image->source_width = header->width;
  image->source_height = header->height;
  if (job.cmyk) {
    job.cmyk_row = new (std::nothrow) std::uint8_t[std::size_t{job.out_width} * 4];
    if (job.cmyk_row == nullptr)
      return std::unexpected(DecodeError::limits("out of memory for a CMYK row"));
  }
  job.pixels = image->pixels.data();
  if (!jpeg_rows_step(&job)) {
    if (job.stopped) return std::unexpected(DecodeError::stopped());
    return std::unexpected(DecodeError::malformed(job.err.text));
  }
  return image;
}

}  // namespace kld::engine
