// kld-inspect compare SOURCE --id A --id B
// The comparison of two deleted files of the RAW image SOURCE, as the
// comparison command runs it, in one interactive lane run of 96 MiB, 2,048
// reads and 20 s. One line with the comparison's members in reply order; an
// error is exit status 1 with its text.
#include <fmt/format.h>

#include "app/payloads/inspection_replies.h"
#include "engine/inspect/candidate_compare.h"
#include "engine/scan/interactive_lane.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_rows.h"

namespace kld::inspect {
namespace {

constexpr const char* USAGE = "usage: kld-inspect compare SOURCE --id A --id B";

int run(std::span<const std::string> args) {
  std::optional<std::string> source;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--id" && i + 1 < args.size())
      ids.push_back(args[++i]);
    else if (!args[i].starts_with("--") && !source)
      source = args[i];
    else
      return fail(USAGE);
  }
  if (!source || ids.size() != 2) return fail(USAGE);
  auto rows = inspect_rows(*source, {});
  if (!rows) return fail(rows.error());
  const auto* first = find_inspect_row(*rows, ids[0]);
  const auto* second = find_inspect_row(*rows, ids[1]);
  if (first == nullptr || second == nullptr)
    return fail(fmt::format("no candidate {}", first == nullptr ? ids[0] : ids[1]));
  auto answer = engine::run_preview_lane(
      rows->control, engine::FOREGROUND_LANE_BUDGET, nullptr,
      [&] { return engine::compare_reconstructed_streams(*first, *second, rows->gate); });
  if (!answer) return fail(answer.error());
  JsonLine line;
  line.record([&](engine::JsonOut& o) { app::write_candidate_comparison(o, *answer); });
  return line.print() ? 0 : 1;
}

const Registrar reg{{"compare", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
