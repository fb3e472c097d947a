// VHD images for `read` and friends, and `vhd-info PATH`: what the reader
// validated (variant, sizes, identifier, mapping digest) as one JSON line.
#include <fmt/format.h>

#include <cstdio>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/vhd.h"

namespace kld::inspect {
namespace {

using zephrin::image::ImageFormat;

const bool registered = [] {
  register_image_opener(
      ImageFormat::Vhd,
      [](zephrin::block::SharedSource backing,
         const std::string& path) -> zephrin::image::ImageResult<zephrin::block::SharedSource> {
        auto image = zephrin::image::vhd_reader_open(std::move(backing), path);
        if (!image) return std::unexpected(image.error());
        return zephrin::block::SharedSource(*image);
      });
  return true;
}();

int info(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect vhd-info PATH");
  auto raw = zephrin::device::open_image_file(args[0]);
  if (!raw) return fail(raw.error().message());
  auto image = zephrin::image::vhd_reader_open(*raw, args[0]);
  if (!image) return fail(image.error().message());
  const auto& i = (*image)->info();
  const auto& bat = (*image)->bat();
  std::size_t allocated = 0;
  if (bat)
    for (auto e : *bat) allocated += e != zephrin::image::VHD_UNALLOCATED;
  std::string line = fmt::format(
      "{{\"format\":{},\"variant\":{},\"size\":{},\"block_size\":{},\"bat_entries\":{},"
      "\"allocated_blocks\":{},\"identifier\":{},\"details\":{},\"mapping_digest\":\"{}\"}}\n",
      json_string(zephrin::image::image_format_name(i.format)), json_string(i.variant), i.size,
      i.block_size ? std::to_string(*i.block_size) : "null",
      bat ? std::to_string(bat->size()) : "null", allocated, json_string_or_null(i.identifier),
      json_string_or_null(i.details), zephrin::image::to_hex_lower((*image)->mapping_digest()));
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

const Registrar reg{{"vhd-info", "vhd-info PATH", info}};

}  // namespace
}  // namespace kld::inspect
