// The inspection of one candidate of the current session: its signature
// and content checks with the integrity of its physical claim, or, when the
// content cannot be read, the extent evidence alone. The source is
// re-verified first and last, so a report never describes a changed source.
// Runs inside the caller's interactive scope.
#pragma once

#include <expected>
#include <string>

#include "engine/inspect/inspection_records.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"

namespace kld::engine {

inline constexpr const char* ACQUISITION_SUMMARY_NOTE =
    "Acquisition data is unavailable; only metadata and the verified map were examined.";
inline constexpr const char* READ_FAILED_SUMMARY_NOTE =
    "Content read failed; only extent and observed request evidence is reported.";

struct InspectionReport {
  CandidateInspection inspection;
  kld::store::CandidateEntry entry;  // the candidate's entry, refreshed
};

std::expected<InspectionReport, std::string> run_candidate_inspection(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate);

}  // namespace kld::engine
