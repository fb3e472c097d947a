// kld-inspect thumbnail SOURCE --id ID --edge N
// The photo-grid thumbnail of one deleted file of the FAT volume in the RAW
// image SOURCE at edge N, in one interactive lane run of 16 MiB, 256 reads
// and 5 s over a lane-aware reader of the image. One line (see
// preview_lines.h); ID is the object id as ls prints it. An unknown id fails
// with exit status 1.
#include <fmt/format.h>

#include "base/decimal.h"
#include "engine/preview/thumbnail.h"
#include "tests/tools/kld-inspect/fat_rows.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/preview_lines.h"

namespace kld::inspect {
namespace {

constexpr const char* USAGE = "usage: kld-inspect thumbnail SOURCE --id ID --edge N";

int run(std::span<const std::string> args) {
  std::optional<std::string> source, id;
  std::optional<std::uint64_t> edge;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--id" && i + 1 < args.size() && !id) {
      id = args[++i];
    } else if (args[i] == "--edge" && i + 1 < args.size() && !edge) {
      edge = base::parse_u64_decimal(args[++i]);
      if (!edge || *edge > UINT32_MAX) return fail(USAGE);
    } else if (!args[i].starts_with("--") && !source) {
      source = args[i];
    } else {
      return fail(USAGE);
    }
  }
  if (!source || !id || !edge) return fail(USAGE);
  auto rows = fat_rows(*source, *id);
  if (!rows) return fail(rows.error());
  const auto* entry = find_row(*rows, *id);
  if (entry == nullptr) return fail(fmt::format("no candidate {}", *id));
  const kld::store::SourceGate gate{};
  const bool printed =
      print_lane_preview(rows->control, engine::THUMBNAIL_LANE_BUDGET, *entry, [&] {
        return engine::build_candidate_thumbnail(*entry, static_cast<std::uint32_t>(*edge), gate);
      });
  return printed ? 0 : 1;
}

const Registrar reg{{"thumbnail", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
