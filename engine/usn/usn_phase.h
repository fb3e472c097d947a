// The texts the scan shows for the change-journal phase of an NTFS volume,
// and the admission of a request for journal evidence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/usn/usn_record.h"

namespace kld::engine {

inline constexpr std::string_view USN_EVIDENCE_REFUSED =
    "USN evidence requires a new Quick or Quick Check scan of a disk image";
inline constexpr std::string_view USN_SOURCE_IMAGE_CHANGED = "Source image changed";
inline constexpr std::string_view USN_BACKING_IDENTITY_CHANGED =
    "RAW USN backing file identity changed";
inline constexpr std::string_view USN_LIMIT_SUFFIX = " (journal result or time limit reached)";

// "NTFS USN Journal: {status}; {bytes} bytes, {events} retained events" with
// " (older prefix omitted)" when the reader left older data unread.
std::string usn_read_summary(UsnReadStatus status, std::uint64_t bytes, std::uint64_t events,
                             bool prefix_omitted);
// "NTFS USN Journal: {text}", when the index could not be built.
std::string usn_index_failure_summary(std::string_view error);

// "{label} · Reading bounded NTFS USN Journal"
std::string usn_reading_message(std::string_view label);
// "{label} · {summary}"
std::string usn_summary_message(std::string_view label, std::string_view summary);
// "{label} · NTFS USN evidence: {matched} matched, {historical} historical
// only", with the limit suffix when the assessment was cut short or the
// attachment budget ran out.
std::string usn_evidence_message(std::string_view label, std::uint64_t matched,
                                 std::uint64_t historical, bool limited);

// What the journal-evidence gate looks at in a scan request.
struct UsnRequest {
  bool usn_journal = false;
  bool quick_mode = false;  // quick or quick-check
  bool image = false;       // the source is an image file
  bool virtual_partition = false;
  bool checkpoint = false;
  bool reuse_metadata = false;
};

// Whether journal evidence is on: false when not asked for, true when
// admitted, else USN_EVIDENCE_REFUSED.
std::expected<bool, std::string> admit_usn_evidence(const UsnRequest& request);

}  // namespace kld::engine
