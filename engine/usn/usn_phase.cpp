/*
 * Builds the progress and result texts of the journal phase by plain formatting and decides
 * whether a request may use journal evidence. The functions keep no state.
 */
#include "engine/usn/usn_phase.h"

#include <fmt/format.h>

namespace kld::engine {

std::string usn_read_summary(UsnReadStatus status, std::uint64_t bytes, std::uint64_t events,
                             bool prefix_omitted) {
  return fmt::format("NTFS USN Journal: {}; {} bytes, {} retained events{}", to_string(status),
                     bytes, events, prefix_omitted ? " (older prefix omitted)" : "");
}

std::string usn_index_failure_summary(std::string_view error) {
  return fmt::format("NTFS USN Journal: {}", error);
}

std::string usn_reading_message(std::string_view label) {
  return fmt::format("{} \u00b7 Reading bounded NTFS USN Journal", label);
}

std::string usn_summary_message(std::string_view label, std::string_view summary) {
  return fmt::format("{} \u00b7 {}", label, summary);
}

std::string usn_evidence_message(std::string_view label, std::uint64_t matched,
                                 std::uint64_t historical, bool limited) {
  return fmt::format("{} \u00b7 NTFS USN evidence: {} matched, {} historical only{}", label,
                     matched, historical, limited ? USN_LIMIT_SUFFIX : "");
}

// Three outcomes: an error means refused, while false means not asked for, so callers must test
// for the error before reading the value.
std::expected<bool, std::string> admit_usn_evidence(const UsnRequest& request) {
  // Comes first so that an ordinary scan with, say, a checkpoint gets false instead of a refusal.
  if (!request.usn_journal) return false;
  if (!request.quick_mode || !request.image || request.virtual_partition || request.checkpoint ||
      request.reuse_metadata)
    return std::unexpected(std::string(USN_EVIDENCE_REFUSED));
  return true;
}

}  // namespace kld::engine
