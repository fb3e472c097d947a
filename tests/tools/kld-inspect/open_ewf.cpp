// E01 images for `read` and friends, and `ewf-info PATH`: what the reader
// validated (sizes, chunk map, stored digests, acquisition header, mapping
// digest) as one JSON line.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "engine/sources/image_session.h"
#include "engine/sources/prepare_source.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/ewf.h"

namespace kld::inspect {
namespace {

using zephrin::image::ImageFormat;

// The lambda runs for its side effect while static objects are initialised, before main; the bool
// only gives it something to initialise. The order against other source files does not matter,
// because the opener map is a function-local static built on its first use.
const bool registered = [] {
  register_image_opener(ImageFormat::Ewf,
                        image_registration(kld::engine::open_ewf_backing_file, [](auto&&... a) {
                          // prepare_ewf_source is wrapped in a generic lambda so that its
                          // parameter list need not be repeated here; the forwarding keeps moved
                          // arguments movable.
                          return kld::engine::prepare_ewf_source(std::forward<decltype(a)>(a)...);
                        }));
  return true;
}();

// Writes exactly one JSON value, so the caller must have written the key just before. An image
// without an acquisition header gives null rather than an object of empty members.
void acquisition_value(JsonLine& line,
                       const std::optional<zephrin::image::EwfAcquisitionHeader>& a) {
  if (!a) {
    line.null();
    return;
  }
  line.begin_object().field("case_number", a->case_number);
  line.field("evidence_number", a->evidence_number).field("description", a->description);
  line.field("examiner", a->examiner).field("notes", a->notes);
  line.field("acquisition_date", a->acquisition_date).field("system_date", a->system_date);
  line.field("acquisition_software", a->acquisition_software);
  line.field("acquisition_platform", a->acquisition_platform);
  line.field("model", a->model).field("serial_number", a->serial_number).end_object();
}

int info(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect ewf-info PATH");
  auto raw = zephrin::device::open_image_file(args[0]);
  if (!raw) return fail(raw.error().message());
  // The raw source is opened first and handed over with its path; the line is built only after
  // both opens succeeded, so a refused image prints no partial JSON.
  auto image = zephrin::image::ewf_reader_open(*raw, args[0]);
  if (!image) return fail(image.error().message());
  const auto& i = (*image)->info();
  const auto& chunks = (*image)->chunks();
  // Counts the chunk map entries flagged as compressed: with 10 chunks of which 7 are flagged, the
  // line shows chunks 10 and compressed_chunks 7.
  const auto compressed =
      std::count_if(chunks.begin(), chunks.end(), [](const auto& e) { return e.compressed; });
  JsonLine line;
  line.begin_object().field("format", zephrin::image::image_format_name(i.format));
  line.field("variant", i.variant).field("size", i.size).field("block_size", i.block_size);
  line.field("chunks", chunks.size()).field("compressed_chunks", compressed);
  line.field("compression", i.compression).field("details", i.details);
  line.field("identifier", i.identifier).field("stored_md5", i.stored_md5);
  line.field("stored_sha1", i.stored_sha1);
  acquisition_value(line.key("acquisition"), i.acquisition);
  line.field("mapping_digest", zephrin::image::to_hex_lower((*image)->mapping_digest()));
  // A line that could not be written ends in exit status 1, so a caller does not take missing
  // output for success.
  if (!line.end_object().print()) return 1;
  return 0;
}

const Registrar reg{{"ewf-info", "ewf-info PATH", info}};

}  // namespace
}  // namespace kld::inspect
