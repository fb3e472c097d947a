#include "engine/records/scan_outcome.h"

#include <fmt/format.h>

namespace kld::engine {

ScanFinalState scan_final_state(const std::expected<ScanOutcome, std::string>& result,
                                const ScanEnding& ending) {
  if (!result) {
    if (ending.control_cancelled) return {"cancelled", SCAN_STOPPED_FINAL, std::nullopt};
    return {"failed", result.error(), std::nullopt};
  }
  const ScanOutcome& o = *result;
  if (ending.limit_flag) return {"limited", CANDIDATE_CEILING_FINAL, std::nullopt};
  if (ending.control_cancelled) return {"cancelled", SCAN_STOPPED_FINAL, std::nullopt};
  if (o.limited)
    return {"limited",
            fmt::format("Scan incomplete: {}. Some data was not examined.",
                        o.limit_message.value_or("safety budget reached")),
            std::nullopt};
  if (!o.stopped_early && o.skipped_items == 0 && o.unreadable_bytes == 0 &&
      ending.read_errors == 0)
    return {"completed", SCAN_COMPLETED_FINAL, 1.0};
  return {"partial",
          fmt::format("Scan finished with incomplete coverage: {} skipped items, {} unreadable "
                      "bytes, {} read errors.",
                      o.skipped_items, o.unreadable_bytes, ending.read_errors),
          std::nullopt};
}

}  // namespace kld::engine
