// kld-inspect photo SOURCE (--id ID ... | --all)
// The photo metadata of deleted files of the FAT volume in the RAW image
// SOURCE, each read as the photo batch does: through the preview content
// gate, in its own interactive lane run of 16 MiB, 256 reads and 5 s over a
// lane-aware reader of the image. One line per candidate (in the volume's
// order with --all, else in the order asked): {"id","name", the record's
// members} or {"id","name","error"}, then {"read_bytes","reads"} that
// its reads took from the lane's budget; ID is the object id as ls prints it
// ("fat:1049824"). An unknown id fails with exit status 1.
#include <fmt/format.h>

#include "engine/preview/candidate_photo.h"
#include "engine/scan/interactive_lane.h"
#include "tests/tools/kld-inspect/fat_rows.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/photo_lines.h"

namespace kld::inspect {
namespace {

constexpr const char* USAGE = "usage: kld-inspect photo SOURCE (--id ID ...|--all)";

int run(std::span<const std::string> args) {
  std::optional<std::string> source;
  std::vector<std::string> ids;
  bool all = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--id" && i + 1 < args.size())
      ids.push_back(args[++i]);
    else if (args[i] == "--all")
      all = true;
    else if (!args[i].starts_with("--") && !source)
      source = args[i];
    else
      return fail(USAGE);
  }
  if (!source || all == !ids.empty()) return fail(USAGE);
  auto rows = fat_rows(*source);
  if (!rows) return fail(rows.error());
  const auto& control = rows->control;
  std::vector<const kld::store::CandidateEntry*> chosen;
  if (all) {
    for (const auto& e : rows->entries) chosen.push_back(&e);
  } else {
    for (const auto& id : ids) {
      const auto* found = find_row(*rows, id);
      if (found == nullptr) return fail(fmt::format("no candidate {}", id));
      chosen.push_back(found);
    }
  }
  const kld::store::SourceGate gate{};
  for (const auto* entry : chosen) {
    // What the candidate's reads took from the lane's budget.
    std::uint64_t read_bytes = 0, reads = 0;
    auto record = engine::run_preview_lane(control, engine::THUMBNAIL_LANE_BUDGET, nullptr, [&] {
      auto answer = engine::read_candidate_photo_metadata(*entry, gate);
      if (const auto& scope = engine::interactive_scope_slot()) {
        read_bytes = engine::THUMBNAIL_LANE_BUDGET.max_bytes - scope->bytes_left;
        reads = engine::THUMBNAIL_LANE_BUDGET.max_reads - scope->reads_left;
      }
      return answer;
    });
    JsonLine line;
    line.begin_object().field("id", zephrin::fs::to_string(entry->candidate.filesystem_object));
    line.field("name", entry->row.name);
    if (record)
      photo_members(line, *record);
    else
      line.field("error", record.error());
    line.field("read_bytes", read_bytes).field("reads", reads);
    if (!line.end_object().print()) return 1;
  }
  return 0;
}

const Registrar reg{{"photo", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
