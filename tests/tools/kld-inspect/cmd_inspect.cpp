// kld-inspect inspect SOURCE --id ID [--bad OFFSET:LENGTH ...]
// The inspection of one deleted file of the RAW image (or managed
// acquisition image) SOURCE, as the inspection command runs it: in one
// interactive lane run of 96 MiB, 2,048 reads and 20 s over a lane-aware
// reader that logs failed requests. ID is the object id as ls prints it;
// --bad makes reads touching the range fail with EIO (test-only fault
// injection). --twice inspects the entry the first inspection returned once
// more and prints that. One line {"id","name","status","notes","inspection"}
// with the inspection's members in reply order; an error is exit status 1.
#include <fmt/format.h>

#include "app/payloads/inspection_replies.h"
#include "engine/inspect/candidate_inspection.h"
#include "engine/scan/interactive_lane.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_rows.h"

namespace kld::inspect {

namespace {

constexpr const char* USAGE =
    "usage: kld-inspect inspect SOURCE --id ID [--bad OFFSET:LENGTH ...] [--twice]";

int run(std::span<const std::string> args) {
  std::optional<std::string> source, id;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  bool twice = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--id" && i + 1 < args.size() && !id) {
      id = args[++i];
    } else if (args[i] == "--bad" && i + 1 < args.size()) {
      if (!parse_bad_range(args[++i], bad)) return fail("--bad needs OFFSET:LENGTH");
    } else if (args[i] == "--twice") {
      twice = true;
    } else if (!args[i].starts_with("--") && !source) {
      source = args[i];
    } else {
      return fail(USAGE);
    }
  }
  if (!source || !id) return fail(USAGE);
  auto rows = inspect_rows(*source, bad);
  if (!rows) return fail(rows.error());
  const auto* entry = find_inspect_row(*rows, *id);
  if (entry == nullptr) return fail(fmt::format("no candidate {}", *id));
  auto inspect = [&](const kld::store::CandidateEntry& e) {
    return engine::run_preview_lane(rows->control, engine::FOREGROUND_LANE_BUDGET, nullptr, [&] {
      return engine::run_candidate_inspection(e, rows->gate);
    });
  };
  auto report = inspect(*entry);
  if (report && twice) report = inspect(report->entry);
  if (!report) return fail(report.error());
  JsonLine line;
  line.begin_object().field("id", *id).field("name", report->entry.row.name);
  line.field("status", report->entry.row.status).field("notes", report->entry.row.detail);
  line.key("inspection").record([&](engine::JsonOut& o) {
    app::write_candidate_inspection(o, report->inspection);
  });
  return line.end_object().print() ? 0 : 1;
}

const Registrar reg{{"inspect", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
