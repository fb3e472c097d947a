// The document of a session cache file: its header, the file-name rule, the
// version (identity schema) a save takes and what it reports, the rules a
// stored source must meet per schema, and the equality of identity records.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/cache/cached_entry.h"
#include "engine/records/scan_state.h"
#include "engine/records/source_row.h"
#include "engine/source_records/source_spec.h"

namespace kld::engine {

inline constexpr std::string_view CACHE_FORMAT_TEXT = "keldara.session";
inline constexpr std::string_view CACHE_EXTENSION = ".kldscan";
inline constexpr std::uint64_t CACHE_ENTRY_LIMIT = 2'000'000;
inline constexpr std::uint64_t USN_RECONNECT_ENTRY_LIMIT = 100'000;

// The six members before "entries".
struct SessionCacheHeader {
  ScanState state;
  SourceSpec spec;
  std::string format;
  Source source;
  std::string mode;
  std::uint32_t version = 0;
};

ScanState clone_scan_state(const ScanState& state);
SessionCacheHeader clone_session_cache_header(const SessionCacheHeader& header);

// 8 to 180 bytes of ASCII letters, digits, '-', '.', '_', not starting with
// '.', ending ".kldscan"; else "Invalid cache filename".
std::expected<void, std::string> check_cache_file_name(std::string_view name);

// What the rows of one save tell the version choice.
struct CacheRowFacts {
  std::uint64_t rows = 0;
  bool any_journal_name = false;    // some row carries journal-name evidence
  bool any_journal_source = false;  // some candidate's evidence source is the journal
  bool all_fit_usn_schema = true;   // entries_fit_usn_schema over every row
};

// The facts of one row, folded into `facts`.
void add_cache_row_fact(CacheRowFacts& facts, std::string_view label, std::uint64_t base,
                        const zephrin::fs::RecoveryCandidate& candidate,
                        const JournalNameEvidence* journal_name);

bool is_usn_session(const ScanState& state, const CacheRowFacts& facts);

// Any of the virtual partition, Split RAW, VHD, VHDX, VMDK and E01 descriptors.
bool has_image_descriptor(const SourceSpec& spec);

// The schema a SourceSpec's descriptors call for: 9, 6, 5, 4, 3, 2 or 1.
std::uint32_t expected_cache_schema(const SourceSpec& spec);

// The version a save takes (7 or 8 for a USN session).
std::uint32_t select_cache_version(const ScanState& state, const SourceSpec& spec,
                                   const CacheRowFacts& facts);

// The one-line identity description and kind reported with every save.
std::string cache_identity_description(std::uint32_t version, const SourceSpec& spec);
CacheIdentityKind cache_identity_kind(const SourceSpec& spec);

// The stored source must be a form its schema allows: an agreeing and valid
// descriptor, a single-file RAW image with a RAW extension, or "/dev/" and
// one kernel name (a partition exactly when `volume`).
std::expected<void, std::string> check_cached_source_path(const SourceSpec& spec);

// Whether "/dev/NAME" names a partition (sysfs when the device is present,
// else the kernel's naming of partitions).
bool is_partition_kernel_name(std::string_view name);

// Member-wise equality of the identity records reopening compares.
bool backing_identity_eq(const BackingIdentity& a, const BackingIdentity& b);
bool journal_scope_eq(const JournalScope& a, const JournalScope& b);

}  // namespace kld::engine
