// The answer of a lost-partition search: the report object with its ticket,
// counters as decimal strings, the first diagnostics and one row per
// candidate, every object's keys in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/json/json_value.h"
#include "engine/sources/lost_partition_search.h"

namespace kld::app {

// Diagnostics past this many are left out of the report.
inline constexpr std::size_t REPORT_DIAGNOSTICS = 32;

// The report's stop text: the search's own word for it.
inline std::string_view lost_partition_stop_text(engine::DeepStopReason reason) {
  return engine::deep_stop_reason_text(reason);
}

// The row of the candidate at `index` of the report.
engine::JsonValue lost_partition_row_json(const engine::PartitionCandidate& candidate,
                                          std::size_t index);

engine::JsonValue lost_partition_report_json(const engine::PartitionSearchReport& report,
                                             std::uint64_t ticket);

}  // namespace kld::app
