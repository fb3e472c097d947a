// kld-inspect volume-kind PATH [--partition N]: the file-system kind the scan
// detects on the volume and what opening it gives, as one JSON object
// {"kind","walk","cluster_size","size","allocation_map","data_offset"} ("walk"
// false for a raw file system), or the open error {"kind","error"}.
#include "engine/records/fs_records.h"
#include "engine/scan/volume_probe.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

constexpr std::string_view USAGE = "usage: kld-inspect volume-kind PATH [--partition N]";

int run(std::span<const std::string> args) {
  auto source = volume_argument(args, USAGE);
  if (!source) return fail(source.error());
  const auto kind = kld::engine::detect_filesystem_kind(**source);
  auto volume = kld::engine::open_volume_filesystem(*source, kind,
                                                    kld::engine::volume_storage_evidence(true));
  JsonLine line;
  line.begin_object().field("kind", kld::engine::file_system_kind_text(kind));
  if (!volume) {
    line.field("error", volume.error());
  } else {
    const auto& fs = *(*volume)->filesystem;
    line.field("walk", (*volume)->walk_kind().has_value())
        .field("cluster_size", fs.cluster_size())
        .field("size", fs.size_bytes())
        .field("allocation_map", fs.has_allocation_map())
        .field("data_offset", fs.data_offset());
  }
  if (!line.end_object().print()) return 1;
  return 0;
}

const Registrar reg{{"volume-kind", "volume-kind PATH [--partition N]", run}};

}  // namespace
}  // namespace kld::inspect
