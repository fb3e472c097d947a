// What a reconstruction search finds: its report with the counters and stop
// reason, and the two-run hypotheses it publishes. Offsets are view offsets;
// 64-bit values the report holds as text are decimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/reconstruct/structure.h"

namespace kld::engine {

inline constexpr const char* HYPOTHESIS_STATUS = "Experimental hypothesis; original unverified";
inline constexpr const char* REPORT_NOTE =
    "Experimental alternatives only. Free allocation, format checks and decoding do not prove "
    "original file identity or historical integrity. Never admitted for recovery.";

// This is the value a report starts with. The other stop texts mean that the search ended early or
// never began, so the report is not exhaustive.
inline constexpr const char* STOP_COMPLETED = "Completed bounded two-run search";
inline constexpr const char* STOP_CANCELLED_OR_TIME = "Cancelled or time budget reached";
inline constexpr const char* STOP_FIRST_CLUSTER = "First cluster is allocated or unknown";
inline constexpr const char* STOP_READ_FAILED = "Read failed; no hypotheses published";
inline constexpr const char* STOP_NO_HEADER = "No supported intact header in known free prefix";
inline constexpr const char* STOP_CONTIGUOUS = "Contiguous alternative already passes";
inline constexpr const char* STOP_SPLITS = "Split budget reached";
inline constexpr const char* STOP_PAIRS = "Pair budget reached";
inline constexpr const char* STOP_VALIDATIONS = "Validation byte or attempt budget reached";
inline constexpr const char* STOP_DECODES = "Decoder budget reached";
inline constexpr const char* STOP_HYPOTHESES = "Hypothesis limit reached";
inline constexpr const char* STOP_CANCELLED_EMPTY = "Cancelled; no hypotheses published";

// The default, which stands until the contiguous reading has been tried.
inline constexpr const char* CONTIGUOUS_NOT_EXAMINED = "Not examined";
inline constexpr const char* CONTIGUOUS_PASSES = "Contiguous bytes pass; reconstruction not needed";
inline constexpr const char* CONTIGUOUS_FAILED =
    "Contiguous bytes failed structural or decoder checks";

// A run of bytes from offset up to, but not including, offset + length. Two extents are equal only
// when both numbers match.
struct ReconstructionExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ReconstructionExtent&) const = default;
};

// The first extent holds the head of the file and the second the rest, in file order, though the
// second may lie at a lower offset. Their lengths must add up to logical_bytes. sha256 covers the
// two parts joined, and fragment_sha256 covers each by itself.
struct ReconstructionHypothesis {
  std::string id;
  ReconstructionFormat format = ReconstructionFormat::Jpeg;
  // Compared as text with std::to_string of the expected length, so it must be plain decimal
  // without separators or leading zeros.
  std::string logical_bytes;
  std::array<ReconstructionExtent, 2> extents{};
  // Each is the view base plus the extent's offset, in decimal. A base of 1,000 and an offset of
  // 65,536 give "66536", and a review refuses any other text.
  std::array<std::string, 2> source_offsets;
  std::string sha256;
  std::array<std::string, 2> fragment_sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string evidence;
  std::string status = HYPOTHESIS_STATUS;
};

struct ReconstructionReport {
  std::string selected_id;
  // Filled in by reconstruction_research_op once the search has returned.
  std::optional<std::string> selected_reference;
  ReconstructionFormat format = ReconstructionFormat::Jpeg;
  std::string view_base = "0";
  ReconstructionExtent scope;
  std::string first_offset = "0";
  std::string expected_bytes = "0";
  std::string unit_bytes = "0";
  std::string free_bytes_read = "0";
  std::string allocated_or_unknown_bytes = "0";
  std::uint64_t pairs_examined = 0;
  std::uint64_t validations = 0;
  std::uint64_t decodes = 0;
  std::string assembled_bytes = "0";
  std::string contiguous = CONTIGUOUS_NOT_EXAMINED;
  std::string stop_reason = STOP_COMPLETED;
  // Starts true to match STOP_COMPLETED. Change the stop reason through set_search_stop_reason,
  // which keeps the two in step.
  bool exhaustive_within_two_run_model = true;
  std::vector<ReconstructionHypothesis> hypotheses;
  std::string note = REPORT_NOTE;
};

// Replaces the stop reason; the search is then no longer exhaustive.
void set_search_stop_reason(ReconstructionReport& report, std::string text);

}  // namespace kld::engine
