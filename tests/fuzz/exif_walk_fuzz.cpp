// fuzz-deps: kld_engine_preview
// The EXIF tag walk over hostile bytes, in memory (as JPEG, TIFF or neither)
// and through a content stream: every answer is a record whose date source
// stands beside a date taken and whose offset needs one.
#include <span>

#include "engine/preview/photo_metadata_reader.h"
#include "tests/fuzz/photo_fuzz.h"

namespace {
void check(const kld::engine::PhotoMetadata& r) {
  if (r.date_source.has_value() != r.date_taken.has_value()) __builtin_trap();
  if (r.date_offset && !r.date_taken) __builtin_trap();
  if (r.make && r.make->size() > 640) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check(kld::engine::read_photo_metadata_bytes(bytes, (size & 1) != 0));
  kld::fuzz::SpanStream stream(bytes);
  if (auto r = kld::engine::read_photo_metadata_stream(stream)) check(*r);
  return 0;
}
