// kld-inspect volume-kind PATH [--partition N]: the file-system kind the scan
// detects on the volume and what opening it gives, as one JSON object
// {"kind","walk","cluster_size","size","allocation_map","data_offset"} ("walk"
// false for a raw file system), or the open error {"kind","error"}.
#include <fmt/format.h>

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
  const std::string kind_text = json_string(kld::engine::file_system_kind_text(kind));
  auto volume = kld::engine::open_volume_filesystem(*source, kind,
                                                    kld::engine::volume_storage_evidence(true));
  std::string line;
  if (!volume) {
    line = fmt::format("{{\"kind\":{},\"error\":{}}}\n", kind_text, json_string(volume.error()));
  } else {
    const auto& fs = *(*volume)->filesystem;
    line = fmt::format(
        "{{\"kind\":{},\"walk\":{},\"cluster_size\":{},\"size\":{},\"allocation_map\":{},"
        "\"data_offset\":{}}}\n",
        kind_text, (*volume)->walk_kind().has_value(), fs.cluster_size(), fs.size_bytes(),
        fs.has_allocation_map(), fs.data_offset());
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

const Registrar reg{{"volume-kind", "volume-kind PATH [--partition N]", run}};

}  // namespace
}  // namespace kld::inspect
