/*
 * Runs one preview step under a lane budget and prints its answer, or its error, as one JSON line.
 * The step runs inside the lane, where the budget it used is also measured; the printing comes
 * after the lane has returned.
 */
#include "tests/tools/kld-inspect/preview_lines.h"

#include "engine/scan/interactive_lane.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "tests/tools/kld-inspect/photo_lines.h"

namespace kld::inspect {

bool print_lane_preview(const engine::ScanControlPtr& control, const engine::LaneBudget& budget,
                        const kld::store::CandidateEntry& entry,
                        const std::function<PreviewAnswer()>& step, bool data_length) {
  std::uint64_t read_bytes = 0, reads = 0;
  auto answer = engine::run_preview_lane(control, budget, nullptr, [&] {
    PreviewAnswer got = step();
    // The scope is read inside the callback, while it still belongs to this run. Use is the budget
    // less what is left: 1000 bytes allowed and 400 left give 600. Without a scope both counts
    // stay 0.
    if (const auto& scope = engine::interactive_scope_slot()) {
      read_bytes = budget.max_bytes - scope->bytes_left;
      reads = budget.max_reads - scope->reads_left;
    }
    return got;
  });
  JsonLine line;
  line.begin_object().field("id", zephrin::fs::to_string(entry.candidate.filesystem_object));
  line.field("name", entry.row.name);
  if (answer) {
    if (answer->photo) {
      line.key("photo").begin_object();
      photo_members(line, *answer->photo);
      line.end_object();
    }
    line.field("kind", answer->kind).field("mime", answer->mime);
    if (data_length)
      line.field("data_length", static_cast<std::uint64_t>(answer->data.size()));
    else
      line.field("data", answer->data);
    line.field("truncated", answer->truncated).field("note", answer->note);
  } else {
    line.field("error", answer.error());
  }
  // Written for errors too, so a failed preview still shows what it read.
  line.field("read_bytes", read_bytes).field("reads", reads);
  return line.end_object().print();
}

}  // namespace kld::inspect
