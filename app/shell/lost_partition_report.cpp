/*
 * Turns a search report, or a single candidate, into a JSON object value. The report function
 * builds its rows through the row function and passes each candidate's position, so the indexes
 * follow the order of report.candidates. Offsets, lengths and counters become decimal text, while
 * flags, the index and the evidence score stay JSON booleans and numbers.
 */
#include "app/shell/lost_partition_report.h"

#include <algorithm>
#include <string>

#include "zephrin/fs/object_id.h"

namespace kld::app {

namespace {

using engine::JsonValue;

// Text keeps all 64 bits for a reader that holds JSON numbers as doubles, which are exact for
// whole numbers only up to 2^53.
JsonValue decimal(std::uint64_t v) { return JsonValue(std::to_string(v)); }
JsonValue text(std::string_view v) { return JsonValue(std::string(v)); }

}  // namespace

// "conflict" is worked out by the engine from the candidate, while "repair_conflict" copies a
// stored flag, so the two can differ.
JsonValue lost_partition_row_json(const engine::PartitionCandidate& c, std::size_t index) {
  return JsonValue(JsonValue::Object{
      {"backup_valid", JsonValue(c.backup_valid)},
      {"can_open", JsonValue(c.can_open)},
      {"conflict", JsonValue(engine::candidate_in_conflict(c))},
      {"engine_verified", JsonValue(c.engine_verified)},
      {"evidence_score", JsonValue(std::uint64_t{c.evidence_score})},
      {"filesystem", text(zephrin::fs::to_string(c.filesystem))},
      {"index", JsonValue(std::uint64_t{index})},
      {"length", decimal(c.length)},
      {"primary_valid", JsonValue(c.primary_valid)},
      {"readable_length", decimal(c.readable_length)},
      {"relation", text(engine::partition_relation_text(c.relation))},
      {"repair_conflict", JsonValue(c.repair_conflict)},
      {"start", decimal(c.start)},
  });
}

JsonValue lost_partition_report_json(const engine::PartitionSearchReport& report,
                                     std::uint64_t ticket) {
  JsonValue::Array candidates;
  candidates.reserve(report.candidates.size());
  for (std::size_t i = 0; i < report.candidates.size(); ++i)
    candidates.push_back(lost_partition_row_json(report.candidates[i], i));
  JsonValue::Array diagnostics;
  // 40 diagnostics leave the first 32, and 5 leave all 5.
  const std::size_t kept = std::min(report.diagnostics.size(), REPORT_DIAGNOSTICS);
  for (std::size_t i = 0; i < kept; ++i) diagnostics.push_back(JsonValue(report.diagnostics[i]));
  return JsonValue(JsonValue::Object{
      {"candidates", JsonValue(std::move(candidates))},
      {"diagnostics", JsonValue(std::move(diagnostics))},
      {"examined_sectors", decimal(report.examined_sectors)},
      {"next_offset", decimal(report.next_offset)},
      {"read_bytes", decimal(report.read_bytes)},
      {"scope_end", decimal(report.scope_end)},
      {"scope_start", decimal(report.scope_start)},
      {"stop", text(lost_partition_stop_text(report.stop))},
      {"stride", decimal(report.stride)},
      {"table_complete", JsonValue(report.table_complete)},
      {"ticket", decimal(ticket)},
  });
}

}  // namespace kld::app
