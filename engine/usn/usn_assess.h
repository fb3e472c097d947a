// The journal-only candidates of an NTFS volume: one metadata-only candidate
// for every deletion the journal saw whose file neither the walk nor the MFT
// still represents. They carry the name evidence and nothing to open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "engine/records/journal_evidence.h"
#include "engine/sources/scan_control.h"
#include "engine/usn/volume_journal.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine {

inline constexpr const char* JOURNAL_ONLY_DIAGNOSTIC =
    "Historical USN deletion event only; no surviving content identity or size verified.";
inline constexpr const char* JOURNAL_ONLY_HEALTH =
    "Journal evidence does not establish recoverable content.";
inline constexpr std::uint64_t ASSESS_RESOLUTIONS = 8192;
inline constexpr std::chrono::nanoseconds ASSESS_TIME_LIMIT = std::chrono::seconds(2);
inline constexpr std::uint64_t SESSION_CANDIDATE_CEILING = 2'000'000;

// A journal-only candidate with its id: ntfs (record, sequence), the
// evidence's name, no path, size or times, journal evidence only.
zephrin::fs::RecoveryCandidate build_journal_only_candidate(const JournalNameEvidence& evidence,
                                                            const kld::base::Uuid& id,
                                                            const kld::base::Uuid& source_id);

// What the assessment hands on for each candidate: the scan turns it into
// its entry (labels, the journal-only source, the session) and applies the
// evidence to the row.
struct JournalOnlyCandidate {
  zephrin::fs::RecoveryCandidate candidate;
  JournalNameEvidence evidence;
  std::string volume_label;
  std::uint64_t volume_start = 0;
};
using JournalOnlySink = std::function<void(JournalOnlyCandidate)>;

// What the assessment asks of the system; the scan passes its own, tests
// pass fakes.
struct AssessEnvironment {
  // True when available memory or commit is below the 2 GiB reserve; empty,
  // or a query that cannot answer (nullopt), passes.
  std::function<std::optional<bool>()> memory_reserve_low{};
  // A new random id, none when the system has no random bytes (then the
  // assessment stops: a constant id would collide). Empty: base's own.
  std::function<std::optional<kld::base::Uuid>()> new_id{};
  std::chrono::nanoseconds time_limit = ASSESS_TIME_LIMIT;
};

struct AssessResult {
  std::uint64_t historical_only = 0;  // candidates published
  bool cut_short = false;
};

// `candidates` is the scan's published count; it grows by one per candidate.
AssessResult assess_usn_evidence(const VolumeJournal& journal, const std::string& volume_label,
                                 std::uint64_t volume_start, const ScanControl& control,
                                 std::uint64_t& candidates, const JournalOnlySink& sink,
                                 const AssessEnvironment& environment = {});

}  // namespace kld::engine
