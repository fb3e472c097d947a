// kld-inspect inventory [--sysfs D] [--dev D] [--udev D] [--mountinfo F]: the
// storage inventory document of the machine (or of the given trees) as the
// source list reads it.
#include <cstdio>

#include "engine/storage/inventory_query.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {
namespace {

int run(std::span<const std::string> args) {
  kld::engine::InventorySources sources;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size())
      return fail("usage: kld-inspect inventory [--sysfs D] [--dev D] [--udev D] [--mountinfo F]");
    const std::string& value = args[i + 1];
    if (args[i] == "--sysfs") {
      sources.roots.sysfs = value;
    } else if (args[i] == "--dev") {
      sources.roots.dev = value;
    } else if (args[i] == "--udev") {
      sources.roots.udev_data = value;
    } else if (args[i] == "--mountinfo") {
      sources.mountinfo = value;
    } else {
      return fail("unknown option " + args[i]);
    }
  }
  std::printf("%s\n", kld::engine::build_inventory_document(sources).c_str());
  return 0;
}

const Registrar reg{
    {"inventory", "inventory [--sysfs D] [--dev D] [--udev D] [--mountinfo F]", run}};

}  // namespace
}  // namespace kld::inspect
