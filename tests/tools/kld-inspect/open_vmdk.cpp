// Monolithic sparse VMDK images for `read` and friends, and `vmdk-info PATH`:
// what the reader validated (sizes, content id, mapping digest) as one JSON line.
#include <fmt/format.h>

#include <cstdio>

#include "engine/sources/image_session.h"
#include "engine/sources/prepare_source.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/vmdk.h"

namespace kld::inspect {
namespace {

using zephrin::image::ImageFormat;

// Registers from a static initialiser, so that the opener is in place before main looks at any
// path; register_image_source finds it by the format it sniffed.
const bool registered = [] {
  register_image_opener(ImageFormat::Vmdk,
                        image_registration(kld::engine::open_vmdk_backing_file, [](auto&&... a) {
                          return kld::engine::prepare_vmdk_source(std::forward<decltype(a)>(a)...);
                        }));
  return true;
}();

// Each step returns through fail with the message of the layer that refused, so a file that cannot
// be opened and one that is no valid VMDK are told apart by their text.
int info(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect vmdk-info PATH");
  auto raw = zephrin::device::open_image_file(args[0]);
  if (!raw) return fail(raw.error().message());
  auto image = zephrin::image::vmdk_reader_open(*raw, args[0]);
  if (!image) return fail(image.error().message());
  const auto& i = (*image)->info();
  std::size_t allocated = 0;
  // A map entry of 0 counts as not allocated. The entries 0, 128, 0 and 256 give 2.
  for (auto e : (*image)->grain_map()) allocated += e != 0;
  JsonLine line;
  line.begin_object().field("format", zephrin::image::image_format_name(i.format));
  line.field("variant", i.variant).field("size", i.size);
  // The grains member is the size of the whole map, unallocated entries included, so
  // allocated_grains can equal it but not exceed it.
  line.field("grain_size", (*image)->grain_size()).field("grains", (*image)->grain_map().size());
  line.field("allocated_grains", allocated).field("identifier", i.identifier);
  line.field("compression", i.compression);
  line.field("mapping_digest", zephrin::image::to_hex_lower((*image)->mapping_digest()));
  if (!line.end_object().print()) return 1;
  return 0;
}

const Registrar reg{{"vmdk-info", "vmdk-info PATH", info}};

}  // namespace
}  // namespace kld::inspect
