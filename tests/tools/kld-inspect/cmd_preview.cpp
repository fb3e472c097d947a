// kld-inspect preview SOURCE --id ID [--binary] [--salvage] [--data-length]
// The preview of one deleted file of the FAT volume in the RAW image SOURCE,
// as the preview command runs it: the dispatch step through the preview
// content gate, in one interactive lane run of 96 MiB, 2,048 reads and 20 s
// over a lane-aware reader of the image. One line (see preview_lines.h); ID
// is the object id as ls prints it; --data-length prints the data's length in
// its place (for benchmarks). An unknown id fails with exit status 1.
#include <fmt/format.h>

#include "engine/preview/candidate_preview.h"
#include "tests/tools/kld-inspect/fat_rows.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/preview_lines.h"

namespace kld::inspect {
namespace {

constexpr const char* USAGE =
    "usage: kld-inspect preview SOURCE --id ID [--binary] [--salvage] [--data-length]";

int run(std::span<const std::string> args) {
  std::optional<std::string> source, id;
  bool binary = false, salvage = false, data_length = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--id" && i + 1 < args.size() && !id)
      id = args[++i];
    else if (args[i] == "--binary")
      binary = true;
    else if (args[i] == "--salvage")
      salvage = true;
    else if (args[i] == "--data-length")
      data_length = true;
    else if (!args[i].starts_with("--") && !source)
      source = args[i];
    else
      return fail(USAGE);
  }
  if (!source || !id) return fail(USAGE);
  auto rows = fat_rows(*source, *id);
  if (!rows) return fail(rows.error());
  const auto* entry = find_row(*rows, *id);
  if (entry == nullptr) return fail(fmt::format("no candidate {}", *id));
  const kld::store::SourceGate gate{};
  const bool printed = print_lane_preview(
      rows->control, engine::FOREGROUND_LANE_BUDGET, *entry,
      [&] { return engine::preview_candidate_content(*entry, binary, salvage, gate); },
      data_length);
  return printed ? 0 : 1;
}

const Registrar reg{{"preview", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
