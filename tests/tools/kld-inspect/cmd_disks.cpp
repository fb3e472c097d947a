// kld-inspect disks PATH: {"path","disks"}, the physical disks the object at
// PATH lives on ([] for a file system in memory), or the error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/json/json_writer.h"
#include "engine/source_records/source_identity.h"
#include "platform/unique_fd.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"

namespace kld::inspect {
namespace {

int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect disks PATH");
  const std::string& path = args[0];
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  // O_PATH yields a descriptor that only names the object, so no read permission on it is needed
  // and a device or FIFO is not actually opened. Symbolic links are followed, so the answer is
  // about the target.
  const kld::platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd)
    return fail(
        kld::platform::TopologyError::unreadable(path, kld::platform::IoError::from_errno(errno))
            .message());
  auto disks = (*topology)->disks_of(fd.get(), path);
  if (!disks) return fail(disks.error().message());
  // The whole line is built before anything is printed, so a failure here leaves standard output
  // empty.
  auto line = kld::engine::json_text([&](kld::engine::JsonOut& o) {
    // Braces and commas are raw text: a further member must bring its own comma.
    o.raw("{\"path\":").path(path).raw(",\"disks\":");
    kld::engine::write_disk_set(o, disks->disks());
    o.raw("}");
  });
  if (!line) return fail(line.error().message());
  std::printf("%s\n", line->c_str());
  return 0;
}

const Registrar reg{{"disks", "disks PATH", run}};

}  // namespace
}  // namespace kld::inspect
