// VHDX images for kld-inspect: the opener behind `read` and friends, and
// `vhdx-info PATH`, which prints what the reader recorded about the image.
#include <fmt/format.h>

#include "engine/sources/image_session.h"
#include "engine/sources/prepare_source.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/vhdx.h"

namespace kld::inspect {
namespace {

using zephrin::image::ImageFormat;

// Opens the image through the reader directly, not through the opener registered below, so no disk
// is reserved and no source is prepared for this command.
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
  // An absent block size is printed as 0, as is an absent physical sector size below, so these
  // members stay numbers and 0 means that the reader recorded none.
  line.field("block_size", i.block_size.value_or(0));
  line.field("logical_sector_size", g.logical_sector_size);
  line.field("physical_sector_size", g.physical_sector_size.value_or(0));
  // An absent identifier becomes an empty string, so the output does not tell it from one that is
  // present but empty.
  line.field("identifier", i.identifier.value_or("")).field("warnings", i.warnings);
  line.field("mapping_digest", zephrin::image::to_hex_lower((*image)->mapping_digest()));
  if (!line.end_object().print()) return 1;
  return 0;
}

// The initialiser's only purpose is the registration. The map keeps one opener per format, so a
// second one for Vhdx would replace this one or be replaced by it, depending on initialisation
// order.
const bool registered = [] {
  register_image_opener(ImageFormat::Vhdx,
                        image_registration(kld::engine::open_vhdx_backing_file, [](auto&&... a) {
                          return kld::engine::prepare_vhdx_source(std::forward<decltype(a)>(a)...);
                        }));
  return true;
}();

const Registrar reg{{"vhdx-info", "vhdx-info PATH", info}};

}  // namespace
}  // namespace kld::inspect
