// The bounded reader of one NTFS volume's change journal: it finds
// $Extend\$UsnJrnl through the MFT, plans which part of the sparse $J stream
// it may read, reads and decodes it within byte, event and time limits, and
// says exactly what it covered. Every problem is a status, never an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/records/journal_evidence.h"
#include "engine/sources/scan_control.h"
#include "engine/usn/usn_record.h"
#include "zephrin/ntfs/runlist.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {

inline constexpr std::uint64_t USN_MAX_BYTES = 64ull * 1024 * 1024;
inline constexpr std::uint64_t USN_MAX_EVENTS = 100'000;
inline constexpr std::chrono::nanoseconds USN_TIME_LIMIT = std::chrono::seconds(5);
// The journal file is looked for among the first records of the MFT only.
inline constexpr std::uint64_t USN_MFT_SCAN_RECORDS = 32'768;
inline constexpr std::uint64_t USN_MFT_SCAN_BYTES = 32ull * 1024 * 1024;
// The stream is read in pieces small enough to be decoded from the core's
// cache right after the copy into them.
inline constexpr std::uint64_t USN_READ_CHUNK = 256ull * 1024;
// A runlist longer than this is not planned.
inline constexpr std::size_t USN_MAX_RUNS = 8192;
inline constexpr std::uint64_t EXTEND_RECORD = 11;

// Larger values count as the ceilings above.
struct UsnReadOptions {
  std::uint64_t max_bytes = USN_MAX_BYTES;
  std::uint64_t max_events = USN_MAX_EVENTS;
  std::chrono::nanoseconds time_limit = USN_TIME_LIMIT;
  // The length of the volume view the journal is read through, recorded as
  // the scope's volume size. A bare volume's view is the whole source, which
  // runs past the sectors the boot sector declares (the backup boot sector
  // lies outside them); without a view the file system's own length is used.
  std::optional<std::uint64_t> view_length = std::nullopt;
};

struct UsnJournalRead {
  UsnReadStatus status = UsnReadStatus::Missing;
  std::optional<FileReference> root;  // once record 5 was accepted
  std::optional<JournalScope> scope;  // once the journal was located
  std::vector<JournalEvent> events;   // empty unless Complete
  // Where the decoded names are kept; the events' names view it.
  std::shared_ptr<JournalNameArena> names;
  std::uint64_t bytes_read = 0;
  bool prefix_omitted = false;
  // Set by the reader: every event name but the root's "." passed
  // is_portable_file_name when it was decoded.
  bool names_checked = false;
};

// `read_error_mark` is the control's failed-read count taken by the caller
// before the call: a failure counted during the read cancels it.
UsnJournalRead read_usn_journal(const zephrin::ntfs::NtfsVolume& volume,
                                const UsnReadOptions& options, const ScanControl& control,
                                std::uint64_t read_error_mark);

// The part of $J to read: one range ending at the valid length, or none.
struct JournalPlan {
  std::uint64_t start = 0;  // coverage start, a multiple of 4096
  std::uint64_t end = 0;    // coverage end (the valid length); start == end: nothing to read
  bool prefix_omitted = false;
};

// Plans from the runs of $J (cluster size `cluster`, valid length `valid`,
// volume size `volume_size`, byte budget `budget`); Limited or Corrupt when
// it cannot.
std::expected<JournalPlan, UsnReadStatus> plan_journal_ranges(
    std::span<const zephrin::ntfs::DataRun> runs, std::uint64_t cluster, std::uint64_t valid,
    std::uint64_t volume_size, std::uint64_t budget);

// The record read from position `number` says it is that record.
bool record_keeps_number(const zephrin::ntfs::FileRecord& record, std::uint64_t number);

// The journal's $Max values when the record holds exactly one valid $Max.
std::optional<JournalGeneration> read_journal_max(const zephrin::ntfs::FileRecord& record);

}  // namespace kld::engine
