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
  const auto& g = (*image)->geometry();
  JsonLine line;
  line.begin_object().field("variant", i.variant).field("size", i.size);
  line.field("block_size", i.block_size.value_or(0));
  line.field("logical_sector_size", g.logical_sector_size);
  line.field("physical_sector_size", g.physical_sector_size.value_or(0));
  line.field("identifier", i.identifier.value_or("")).field("warnings", i.warnings);
  line.field("mapping_digest", zephrin::image::to_hex_lower((*image)->mapping_digest()));
  if (!line.end_object().print()) return 1;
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
