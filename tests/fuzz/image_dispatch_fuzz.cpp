// fuzz-deps: kld_engine_preview kld_base
// The whole road a preview takes over hostile bytes: the signature table, a
// decode with the preview box as size hint, the fit, the PNG and thumbnail
// encoders and Base64; a PNG or JPEG also as a reconstruction of its
// header's size.
#include "base/base64.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/resample.h"
#include "tests/fuzz/image_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)supported_image_format(bytes);
  auto image = decode_image_bytes(bytes, PREVIEW_DECODE_LIMITS, {}, SizeHint{1280, 900});
  check_picture(image);
  if (image) {
    auto fitted = fit_image(*image, 160, 160);
    check_picture(fitted);
    if (fitted) {
      std::vector<std::uint8_t> png;
      if (encode_preview_image(*fitted, png)) (void)kld::base::encode_base64_bytes(std::move(png));
      (void)encode_thumbnail_jpeg(*fitted);
    }
  }
  if (auto format = guess_image_format(bytes); format == ImageFormat::Png || format == ImageFormat::Jpeg) {
    if (auto header = read_image_header(*format, bytes, RECONSTRUCTION_DECODE_LIMITS))
      check_picture(decode_reconstruction_bytes(*format, bytes, header->width, header->height));
  }
  return 0;
}
