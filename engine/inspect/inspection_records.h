// The records an inspection and a comparison answer with: the signature
// check of one candidate with the integrity of its physical claim, and the
// relation of two candidates' streams and claims. Byte counts that the reply
// carries as decimal texts are texts here already.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/preview/preview_bytes.h"

namespace kld::engine {

// One other owner whose ranges meet the candidate's unique ranges; overlap_bytes counts that
// owner's share alone.
struct OwnerObservation {
  std::string reference;
  std::optional<std::string> name;
  std::string overlap_bytes;
  bool operator==(const OwnerObservation&) const = default;
};

// Filled either from the owner index or from a directory walk. The index counters and can_continue
// keep their defaults after a walk.
struct OwnerScanReport {
  bool directory_positions = false;
  std::string examined = "0";
  std::string total = "0";
  std::string skipped = "0";
  // Set when the scan did not cover everything, so a low match count is not a complete answer.
  bool limited = false;
  std::uint64_t indexed_owners = 0;
  std::uint64_t indexed_ranges = 0;
  std::uint64_t index_pages = 0;
  bool can_continue = false;
  bool query_limited = false;
  bool indexed = false;
  // Counts every match found, also those beyond the listed owners.
  std::uint64_t matches = 0;
  std::string overlap_bytes = "0";
  std::vector<OwnerObservation> owners;  // at most 12
  bool operator==(const OwnerScanReport&) const = default;
};

// The five byte counts split the examined ranges by acquisition state; the ranges list holds only
// those that were not rescued.
struct AcquisitionCoverage {
  std::string rescued_bytes = "0";
  std::string bad_bytes = "0";
  std::string pending_bytes = "0";
  std::string untried_bytes = "0";
  std::string unknown_bytes = "0";
  bool limited = false;
  bool details_limited = false;
  std::vector<EvidenceRange> ranges;  // at most 32
  bool operator==(const AcquisitionCoverage&) const = default;
};

// With limited set, a count of "0" can also mean that the log could not be evaluated.
struct RequestEvidence {
  std::string failed_request_bytes = "0";
  bool limited = false;
  bool details_limited = false;
  std::vector<EvidenceRange> ranges;  // at most 32
  bool operator==(const RequestEvidence&) const = default;
};

inline constexpr const char* UNREADABLE_SCOPE =
    "Observed scan/read aggregate only; see separate range evidence";

// The counts nest: logical is mapped plus unmapped, mapped is unique plus repeated, and unique is
// free plus allocated plus unknown. Example: 10000 logical bytes with 8192 mapped, 4096 of them
// unique, give 1808 unmapped and 4096 repeated.
struct IntegrityReport {
  std::string view_base = "0";
  std::string provenance;
  std::string logical_bytes = "0";
  std::string mapped_bytes = "0";
  std::string unique_bytes = "0";
  std::string repeated_bytes = "0";
  std::string unmapped_bytes = "0";
  std::string free_bytes = "0";
  std::string allocated_bytes = "0";
  std::string unknown_bytes = "0";
  bool allocation_limited = false;
  std::string unreadable_bytes = "0";
  std::string unreadable_scope = UNREADABLE_SCOPE;
  bool layout_complete = false;
  // Empty when no scan was run or it gave no answer, which differs from a report with zero
  // matches.
  std::optional<OwnerScanReport> owner_scan;
  // At most one of this and request_evidence is set: a source with an acquisition map does not use
  // the request log.
  std::optional<AcquisitionCoverage> acquisition_coverage;
  std::optional<RequestEvidence> request_evidence;
  std::vector<std::string> notes;
  bool operator==(const IntegrityReport&) const = default;
};

// In an extent-only summary the detected format, header, zero ratio and checks stay at their
// defaults.
struct CandidateInspection {
  std::optional<std::string> expected;
  std::optional<std::string> detected;
  std::string signature;
  std::string validation;
  std::string header_hex;
  std::string bytes_examined = "0";
  std::string size = "0";
  std::optional<double> zero_ratio;
  std::string clusters_total = "0";
  std::string clusters_free = "0";
  std::string clusters_allocated = "0";
  std::string clusters_unknown = "0";
  bool map_available = false;
  bool resident = false;
  bool complete = false;
  std::vector<std::string> checks;
  std::vector<std::string> notes;
  std::optional<IntegrityReport> integrity;
};

struct ExtentRelation {
  std::string relation;
  // An empty optional is distinct from the text "0": no figure was given.
  std::optional<std::string> overlap_bytes;
  std::optional<std::string> first_unique_bytes;
  std::optional<std::string> second_unique_bytes;
  std::string provenance;
  std::string note;
  bool operator==(const ExtentRelation&) const = default;
};

struct CandidateComparison {
  std::string result;
  std::string first_header;
  std::string second_header;
  std::optional<std::string> first_sha256;
  std::optional<std::string> second_sha256;
  std::string note;
  ExtentRelation extent_relation;
};

}  // namespace kld::engine
