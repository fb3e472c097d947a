// kld-inspect ls PATH [--partition N | --lost N] [--deleted]: the entries the
// first file system driver that accepts the volume lists.
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

// The options are peeled off in stages: --lost first, then --partition, and each stage passes on
// what it does not know. An unknown option is therefore refused only in the last loop.
int run(std::span<const std::string> args) {
  constexpr std::string_view usage =
      "usage: kld-inspect ls PATH [--partition N | --lost N] [--deleted]";
  std::vector<std::string> unlost;
  auto lost = take_lost_option(args, unlost);
  if (!lost) return fail(lost.error());
  std::vector<std::string> rest;
  auto partition = take_partition_option(unlost, rest);
  if (!partition) return fail(partition.error());
  ListOptions options;
  std::vector<std::string> positional;
  for (const std::string& a : rest) {
    if (a == "--deleted")
      options.deleted = true;
    else if (a.starts_with("--"))
      return fail(usage);
    else
      positional.push_back(a);
  }
  // The two selectors exclude each other, since each names a different volume to open.
  if (positional.size() != 1 || (*lost && *partition)) return fail(usage);
  auto volume =
      *lost ? select_lost_volume(positional[0], **lost) : select_volume(positional[0], *partition);
  if (!volume) return fail(volume.error());
  // The order of the drivers matters: the first one that accepts the volume lists it, and its
  // status is the exit status.
  for (const FsDriver& driver : fs_drivers()) {
    if (driver.accepts(*volume)) return driver.list(*volume, options);
  }
  return fail("no file-system driver accepts the volume");
}

const Registrar reg{{"ls", "ls PATH [--partition N | --lost N] [--deleted]", run}};

}  // namespace
}  // namespace kld::inspect
