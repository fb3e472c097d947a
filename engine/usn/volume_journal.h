// The change journal of one NTFS volume during its metadata walk: the bounded
// read with its summary, the index, and the name evidence attached to the
// walked deleted candidates under a resolution budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine/records/journal_evidence.h"
#include "engine/sources/scan_control.h"
#include "engine/usn/usn_index.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {

// Path resolutions of one volume's walk.
inline constexpr std::uint64_t JOURNAL_ATTACH_RESOLUTIONS = 8192;
inline constexpr std::chrono::nanoseconds JOURNAL_ATTACH_TIME = std::chrono::seconds(2);

struct VolumeJournal {
  std::optional<JournalIndex> index;
  zephrin::ntfs::SharedVolume volume;
  std::string summary;
  // The walk's matches and its resolution budget; they only grow.
  std::unordered_set<IdentityKey, IdentityKeyHash> matched;
  std::uint64_t resolutions = 0;
  std::chrono::nanoseconds resolution_time{0};
  bool limit_reached = false;
};

// Reads with the fixed limits and indexes a complete read. A failed read
// counted on the control during the call turns the status into Unreadable.
// `view_length` is the length of the volume view the scan reads (see
// UsnReadOptions::view_length).
VolumeJournal read_volume_usn_journal(zephrin::ntfs::SharedVolume volume,
                                      const ScanControl& control,
                                      std::optional<std::uint64_t> view_length = std::nullopt);

// One walked candidate as the attachment sees it.
struct JournalAttachTarget {
  const zephrin::fs::RecoveryCandidate& candidate;
  bool directory = false;
  bool has_journal_name = false;  // the entry carries name evidence already
};

// Counts a walked NTFS candidate whose identity has journal events as
// matched (a deleted record's identity is also looked for under the sequence
// before the one freeing it wrote), and for a deleted unnamed-stream candidate from a valid record
// answers the name evidence to store in its entry when the journal agrees
// with it. Nothing once the budget is spent (the limit flag is set then).
std::optional<JournalNameEvidence> attach_journal_name_evidence(VolumeJournal& journal,
                                                                const JournalAttachTarget& target);

}  // namespace kld::engine
