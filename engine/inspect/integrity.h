// The integrity of a candidate's physical claim: how much of it the opened
// file system calls free, allocated or unknown, which live owners claim the
// same clusters, how a managed acquisition's map rates those bytes and which
// failed read requests were seen on them, each walk bounded and each
// conclusion bounded by a fixed note. Reads no candidate content and never
// fails: every cut-short walk says so in its limited flag.
#pragma once

#include <string>
#include <vector>

#include "engine/inspect/inspection_records.h"
#include "engine/inspect/physical_claim.h"
#include "engine/store/candidate_entry.h"

namespace kld::engine {

inline constexpr std::uint64_t MAX_CLUSTER_QUERIES = 262'144;
inline constexpr std::uint64_t MAX_EVIDENCE_STEPS = 262'144;
inline constexpr std::size_t MAX_EVIDENCE_DETAILS = 32;
inline constexpr std::uint64_t OWNER_RECORD_BUDGET = 8'192;
inline constexpr std::uint64_t OWNER_DIRECTORY_LIMIT = 512;
inline constexpr std::size_t MAX_OVERLAP_RANGES = 65'536;
inline constexpr std::size_t MAX_LISTED_OWNERS = 12;

inline constexpr const char* FAILED_REQUEST_STATE = "Failed or short read request";

// `entry` is the stored row (its candidate as the scan stored it, its
// provider, source and view base); `refreshed` and `extents` are what the
// content gate found now.
IntegrityReport assess_integrity(const kld::store::CandidateEntry& entry,
                                 const zephrin::fs::RecoveryCandidate& refreshed,
                                 const std::vector<Extent>& extents, bool include_owner_scan);

// The inspection without content checks: extent evidence only, led by
// `first_note`.
CandidateInspection summarize_integrity(const kld::store::CandidateEntry& entry,
                                        const zephrin::fs::RecoveryCandidate& refreshed,
                                        const std::vector<Extent>& extents,
                                        const std::string& first_note);

// The reference an owner is listed under: "MFT {record}:{sequence} / {stream}"
// on NTFS ("$DATA" for the unnamed stream), else the object id token.
std::string owner_reference(const zephrin::fs::FileSystemObjectId& id);

}  // namespace kld::engine
