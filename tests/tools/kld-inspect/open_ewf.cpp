// E01 images for `read` and friends, and `ewf-info PATH`: what the reader
// validated (sizes, chunk map, stored digests, acquisition header, mapping
// digest) as one JSON line.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/ewf.h"

namespace kld::inspect {
namespace {

using zephrin::image::ImageFormat;

const bool registered = [] {
  register_image_opener(
      ImageFormat::Ewf,
      [](zephrin::block::SharedSource backing,
         const std::string& path) -> zephrin::image::ImageResult<zephrin::block::SharedSource> {
        auto image = zephrin::image::ewf_reader_open(std::move(backing), path);
        if (!image) return std::unexpected(image.error());
        return zephrin::block::SharedSource(*image);
      });
  return true;
}();

std::string acquisition_json(const std::optional<zephrin::image::EwfAcquisitionHeader>& a) {
  if (!a) return "null";
  return fmt::format(
      "{{\"case_number\":{},\"evidence_number\":{},\"description\":{},\"examiner\":{},"
      "\"notes\":{},\"acquisition_date\":{},\"system_date\":{},\"acquisition_software\":{},"
      "\"acquisition_platform\":{},\"model\":{},\"serial_number\":{}}}",
      json_string_or_null(a->case_number), json_string_or_null(a->evidence_number),
      json_string_or_null(a->description), json_string_or_null(a->examiner),
      json_string_or_null(a->notes), json_string_or_null(a->acquisition_date),
      json_string_or_null(a->system_date), json_string_or_null(a->acquisition_software),
      json_string_or_null(a->acquisition_platform), json_string_or_null(a->model),
      json_string_or_null(a->serial_number));
}

int info(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect ewf-info PATH");
  auto raw = zephrin::device::open_image_file(args[0]);
  if (!raw) return fail(raw.error().message());
  auto image = zephrin::image::ewf_reader_open(*raw, args[0]);
  if (!image) return fail(image.error().message());
  const auto& i = (*image)->info();
  const auto& chunks = (*image)->chunks();
  const auto compressed =
      std::count_if(chunks.begin(), chunks.end(), [](const auto& e) { return e.compressed; });
  std::string line = fmt::format(
      "{{\"format\":{},\"variant\":{},\"size\":{},\"block_size\":{},\"chunks\":{},"
      "\"compressed_chunks\":{},\"compression\":{},\"details\":{},\"identifier\":{},"
      "\"stored_md5\":{},\"stored_sha1\":{},\"acquisition\":{},\"mapping_digest\":\"{}\"}}\n",
      json_string(zephrin::image::image_format_name(i.format)), json_string(i.variant), i.size,
      i.block_size ? std::to_string(*i.block_size) : "null", chunks.size(), compressed,
      json_string_or_null(i.compression), json_string_or_null(i.details),
      json_string_or_null(i.identifier), json_string_or_null(i.stored_md5),
      json_string_or_null(i.stored_sha1), acquisition_json(i.acquisition),
      zephrin::image::to_hex_lower((*image)->mapping_digest()));
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

const Registrar reg{{"ewf-info", "ewf-info PATH", info}};

}  // namespace
}  // namespace kld::inspect
