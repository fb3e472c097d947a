// kld-inspect cat PATH ID [--partition N | --lost N]: the content bytes of one entry, as
// the first file system driver that accepts the volume reads them.
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

int run(std::span<const std::string> args) {
  std::vector<std::string> unlost;
  auto lost = take_lost_option(args, unlost);
  if (!lost) return fail(lost.error());
  std::vector<std::string> rest;
  auto partition = take_partition_option(unlost, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() != 2 || rest[0].starts_with("--") || rest[1].starts_with("--") ||
      (*lost && *partition))
    return fail("usage: kld-inspect cat PATH ID [--partition N | --lost N]");
  auto volume = *lost ? select_lost_volume(rest[0], **lost) : select_volume(rest[0], *partition);
  if (!volume) return fail(volume.error());
  for (const FsDriver& driver : fs_drivers()) {
    if (driver.accepts(*volume)) return driver.cat(*volume, rest[1]);
  }
  return fail("no file-system driver accepts the volume");
}

const Registrar reg{{"cat", "cat PATH ID [--partition N | --lost N]", run}};

}  // namespace
}  // namespace kld::inspect
