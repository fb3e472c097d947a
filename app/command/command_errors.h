/*
 * Holds refusal texts as compile-time views, together with two small helpers that turn a text or
 * an error value into the owned string a reply carries. The views refer to string literals, so
 * they stay valid for the whole run and can be passed on without a copy.
 */
#pragma once
// The fixed texts with which commands refuse a request before any work
// starts. The front end matches and translates them byte for byte.

#include <string>
#include <string_view>

namespace kld::app {

// "Session unavailable" is the shell's (app/shell/app_state.h).
inline constexpr std::string_view WAIT_FOR_CURRENT_OPERATION =
    "Wait for the current operation to finish";
inline constexpr std::string_view ACQUISITION_JOB_CHANGED = "Acquisition job changed";

// recover_files
inline constexpr std::string_view INVALID_PAGED_RECOVERY = "Invalid paged recovery request";
inline constexpr std::string_view PAGED_RECOVERY_NEEDS_SEPARATE_DISK =
    "Paged recovery requires a separate physical destination";
// The recover_files row makes "mode" optional, so leaving it out passes decoding and a demand for
// a given mode has to be made by the command itself.
inline constexpr std::string_view PAGED_RECOVERY_NEEDS_ORIGINAL_MODE =
    "Paged recovery requires original mode and smart skip";
inline constexpr std::string_view STALE_PAGED_SELECTION = "Stale paged selection";
// "selectionCount" is optional in the table, so decoding lets a request without it through and
// does not produce this text.
inline constexpr std::string_view MISSING_SELECTION_COUNT = "Missing selection count";
inline constexpr std::string_view NO_READABLE_FILES_SELECTED =
    "No files with readable content selected";
// recover_salvaged, inspect_candidate
inline constexpr std::string_view CANDIDATE_NOT_AVAILABLE = "Candidate is not available";
// extract_photo_batch
inline constexpr std::string_view SOURCE_IDENTITY_BEING_VERIFIED =
    "Source identity is being verified";
// One text covers both an unavailable and a repeated id, so the reply does not tell which of the
// two was found.
inline constexpr std::string_view PHOTO_SELECTION_UNAVAILABLE =
    "Photo selection contains unavailable or duplicate IDs";
inline constexpr std::string_view PHOTO_BATCH_SIZE = "Select 1\u201316 photos per metadata batch";
// validate_raw_files (the sidecar's Linux names)
inline constexpr std::string_view RAW_SIDECAR_UNAVAILABLE =
    "LibRaw sidecar unavailable; keep KldRawProbe + libraw.so beside the executable";
inline constexpr std::string_view RAW_SELECTION_UNAVAILABLE =
    "RAW validation selection contains unavailable, unsupported or duplicate IDs";
// The 128 likewise repeats RAW_BATCH in command_table.cpp.
inline constexpr std::string_view RAW_BATCH_SIZE =
    "Select 1\u2013128 RAW files per validation pass";
// save_session
inline constexpr std::string_view MAPPED_SESSION_NOT_CACHEABLE =
    "Mapped acquisition sessions are not cacheable; retain the image and map.";
// preview_candidate, thumbnail_candidate
inline constexpr std::string_view NOT_IN_RAM_CACHE =
    "Not in RAM cache; use Balanced or Pause to read this file";
inline constexpr std::string_view PREVIEW_LANE_BUSY = "Preview lane busy";
inline constexpr std::string_view FILE_NOT_IN_SESSION = "File not found in this session";
// compare_candidates
inline constexpr std::string_view FIRST_CANDIDATE_UNAVAILABLE = "First candidate unavailable";
// A separate text for each side lets the user see which of the two candidates is at fault.
inline constexpr std::string_view SECOND_CANDIDATE_UNAVAILABLE = "Second candidate unavailable";
// start_reconstruction
inline constexpr std::string_view UNSUPPORTED_RECONSTRUCTION_CANDIDATE =
    "Unsupported reconstruction candidate";
inline constexpr std::string_view RECONSTRUCTION_CANDIDATE_UNAVAILABLE =
    "Selected reconstruction candidate unavailable";
// find_lost_partitions, select_lost_partition
inline constexpr std::string_view SOURCE_NO_LONGER_AVAILABLE = "Source is no longer available";
inline constexpr std::string_view PARTITION_DISCOVERY_ID_EXHAUSTED =
    "Partition discovery ID exhausted";
inline constexpr std::string_view LOST_PARTITIONS_NEED_RAW_IMAGE =
    "Lost partition discovery currently requires a single-file RAW disk image";
inline constexpr std::string_view PARTITION_REPORT_UNAVAILABLE =
    "Partition search report unavailable";

// A command's error answer: the text as it stands.
inline std::string command_error(std::string_view text) { return std::string(text); }

// The display text of any error value with a message().
template <class E>
std::string error_text(const E& error) {
  // Builds an owned string, so the text outlives the error even when message() returns only a view
  // into it.
  return std::string(error.message());
}

}  // namespace kld::app
