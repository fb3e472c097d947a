// VHD images for `read` and friends, and `vhd-info PATH`: what the reader
// validated (variant, sizes, identifier, mapping digest) as one JSON line.
#include <fmt/format.h>

#include <cstdio>

#include "engine/sources/image_session.h"
#include "engine/sources/prepare_source.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/vhd.h"

namespace kld::inspect {
namespace {

using zephrin::image::ImageFormat;

// Runs before main to enter the VHD opener in the shared map; if this object file were not linked
// in, register_image_source would answer that there is no reader for VHD images.
const bool registered = [] {
  register_image_opener(ImageFormat::Vhd,
                        image_registration(kld::engine::open_vhd_backing_file, [](auto&&... a) {
                          return kld::engine::prepare_vhd_source(std::forward<decltype(a)>(a)...);
                        }));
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
  // Each comparison adds 0 or 1, so four entries with one VHD_UNALLOCATED count as 3.
  if (bat)
    for (auto e : *bat) allocated += e != zephrin::image::VHD_UNALLOCATED;
  JsonLine line;
  line.begin_object().field("format", zephrin::image::image_format_name(i.format));
  line.field("variant", i.variant).field("size", i.size).field("block_size", i.block_size);
  // The table is optional. Without one, bat_entries is null and allocated_blocks stays 0, so that
  // 0 must be read together with the null and does not by itself mean an image without data.
  line.key("bat_entries");
  if (bat) {
    line.value(bat->size());
  } else {
    line.null();
  }
  line.field("allocated_blocks", allocated).field("identifier", i.identifier);
  line.field("details", i.details);
  line.field("mapping_digest", zephrin::image::to_hex_lower((*image)->mapping_digest()));
  // The exit status follows the write: 1 when the line could not be printed, even though the image
  // itself opened.
  if (!line.end_object().print()) return 1;
  return 0;
}

const Registrar reg{{"vhd-info", "vhd-info PATH", info}};

}  // namespace
}  // namespace kld::inspect
