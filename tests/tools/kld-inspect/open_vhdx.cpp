// VHDX images for kld-inspect: the opener behind `read` and friends, and
// `vhdx-info PATH`, which prints what the reader recorded about the image.
#include <fmt/format.h>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/vhdx.h"

namespace kld::inspect {
namespace {

using zephrin::image::ImageFormat;

int info(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect vhdx-info PATH");
  auto raw = zephrin::device::open_image_file(args[0]);
  if (!raw) return fail(raw.error().message());
  auto image = zephrin::image::vhdx_reader_open(*raw, args[0]);
  if (!image) return fail(image.error().message());
  const auto& i = (*image)->info();
  std::string warnings;
  for (const auto& w : i.warnings) warnings += (warnings.empty() ? "" : ",") + json_string(w);
  const auto& g = (*image)->geometry();
  fmt::print(
      "{{\"variant\":{},\"size\":{},\"block_size\":{},\"logical_sector_size\":{},"
      "\"physical_sector_size\":{},\"identifier\":{},\"warnings\":[{}],\"mapping_digest\":\"{}\"}}"
      "\n",
      json_string(i.variant), i.size, i.block_size.value_or(0), g.logical_sector_size,
      g.physical_sector_size.value_or(0), json_string(i.identifier.value_or("")), warnings,
      zephrin::image::to_hex_lower((*image)->mapping_digest()));
  return 0;
}

[[maybe_unused]] const bool registered = [] {
  register_image_opener(
      ImageFormat::Vhdx,
      [](zephrin::block::SharedSource backing,
         const std::string& path) -> zephrin::image::ImageResult<zephrin::block::SharedSource> {
        auto image = zephrin::image::vhdx_reader_open(std::move(backing), path);
        if (!image) return std::unexpected(image.error());
        return zephrin::block::SharedSource(*image);
      });
  return true;
}();

const Registrar reg{{"vhdx-info", "vhdx-info PATH", info}};

}  // namespace
}  // namespace kld::inspect
