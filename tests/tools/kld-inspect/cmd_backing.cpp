// kld-inspect backing PATH EXT: opens PATH as an image backing file with the
// extension EXT (".e01" takes the E01 length rule) under its held parent
// folders and prints {"path","stamp","parent_volume"} with the records as
// they would be stored, then rechecks it once ({"recheck":"ok"} or the
// error).
#include <cstdio>

#include "engine/json/json_writer.h"
#include "engine/source_records/source_identity.h"
#include "engine/sources/backing_file.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"

namespace kld::inspect {
namespace {

int run(std::span<const std::string> args) {
  if (args.size() != 2) return fail("usage: kld-inspect backing PATH EXT");
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  const bool e01 = args[1] == ".e01";
  auto backing = kld::engine::open_image_backing(args[0], args[1], e01, nullptr, **topology);
  if (!backing) return fail(backing.error().message());
  auto line = kld::engine::json_text([&](kld::engine::JsonOut& o) {
    o.raw("{\"path\":").path(backing->path).raw(",\"stamp\":");
    kld::engine::write_json(o, backing->stamp);
    o.raw(",\"parent_volume\":");
    kld::engine::write_json(o, backing->parent);
    o.raw("}");
  });
  if (!line) return fail(line.error().message());
  std::printf("%s\n", line->c_str());
  auto recheck = kld::engine::recheck_image_backing(*backing, nullptr, **topology);
  if (!recheck) return fail(recheck.error().message());
  std::printf("{\"recheck\":\"ok\"}\n");
  return 0;
}

const Registrar reg{{"backing", "backing PATH EXT", run}};

}  // namespace
}  // namespace kld::inspect
