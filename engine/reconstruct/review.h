// Review of a kept search: a hypothesis's layout is checked again against
// the current allocation, its two runs are read back and must match the
// digests of the search, the structure and the decode are repeated, and only
// then is a reduced PNG derived or two hypotheses compared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/preview/decoded_image.h"
#include "engine/reconstruct/admission.h"
#include "engine/reconstruct/report.h"

namespace kld::engine {

inline constexpr const char* REVIEW_STOPPED = "Reconstruction review cancelled or budget reached";
inline constexpr const char* REVIEW_CANCELLED = "Reconstruction review cancelled";
inline constexpr const char* REVIEW_SAME_ID = "Select two different reconstruction hypotheses";
// The tests reach this with a moved first offset, another length text, another format and a width
// of 4,097.
inline constexpr const char* REVIEW_LAYOUT = "Reconstruction layout no longer admissible";
// The source offset texts have to agree with the extents: the search writes each one as the view
// base plus the extent's offset.
inline constexpr const char* REVIEW_COORDINATES = "Reconstruction extent coordinates invalid";
inline constexpr const char* REVIEW_LENGTH_OVERFLOW = "Extent length overflow";
inline constexpr const char* REVIEW_OUTSIDE = "Extent outside reconstruction scope";
// Touching runs are refused along with overlapping ones, because a second run that continues the
// first makes one contiguous file and not a split.
inline constexpr const char* REVIEW_RUNS =
    "Reconstruction requires two nonoverlapping, noncontiguous runs";
inline constexpr const char* REVIEW_ALLOCATED =
    "Reconstruction cluster is now allocated or unknown; search again";
inline constexpr const char* REVIEW_READ_FAILED = "Reconstruction extent read failed: ";
inline constexpr const char* REVIEW_SHORT_READ = "Short reconstruction extent read";
// One run's own digest differs. A changed byte in either run ends here, while a mismatch in the
// digest of the joined bytes alone gives the next message.
inline constexpr const char* REVIEW_FRAGMENT_CHANGED =
    "Reconstruction fragment bytes changed; search again";
inline constexpr const char* REVIEW_BYTES_CHANGED = "Reconstructed bytes changed; search again";
inline constexpr const char* REVIEW_STRUCTURE = "Reconstruction structural revalidation failed";
inline constexpr const char* REVIEW_DIMENSIONS = "Reconstruction dimensions changed";
inline constexpr const char* REVIEW_DECODE = "Reconstruction decode revalidation failed";
inline constexpr const char* REVIEW_ENCODE = "Reconstruction preview encoding failed: ";
inline constexpr const char* REVIEW_PNG_BUDGET = "Reconstruction preview exceeds byte budget";
inline constexpr const char* REVIEW_LENGTHS = "Reconstruction lengths differ";

inline constexpr const char* PREVIEW_NOTE =
    "Read-back bytes and format revalidated. This derived PNG preview does not prove original "
    "file identity.";
inline constexpr const char* COMPARISON_NOTE =
    "Exact byte and physical comparisons; decoded RGBA differences are not authenticity, "
    "recovery probability or a ranking. Neither hypothesis is admitted for recovery.";

inline constexpr std::uint64_t REVIEW_READ_PIECE = 65'536;
inline constexpr std::uint64_t REVIEW_MAX_PNG = 2'097'152;

// A comparison needs both members: the bytes for offsets and counts, the decoded pixels for the
// visible difference.
struct HypothesisReadBack {
  DecodedImage image;
  std::vector<std::uint8_t> bytes;
};

struct ReconstructionPreview {
  std::string hypothesis_id;
  std::string sha256;
  std::array<std::string, 2> fragment_sha256;
  std::string logical_bytes;
  // The decoded size, kept beside the size of the PNG: a 4,096 by 3,072 picture has those numbers
  // here and 640 by 480 in width and height.
  std::uint32_t original_width = 0;
  std::uint32_t original_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png_base64;
  std::string status = HYPOTHESIS_STATUS;
  std::string note = PREVIEW_NOTE;
};

// A pixel counts once however many of its channels differ. Red off by 9 and blue off by 4 in one
// pixel give one different pixel, a maximum of 9 and a sum of 13.
struct PixelDifference {
  std::uint64_t total_pixels = 0;
  std::uint64_t different_pixels = 0;
  std::uint8_t max_channel_difference = 0;
  // Needs 64 bits: a 4,096 by 4,096 RGB picture with each channel off by 255 sums to
  // 12,834,570,240.
  std::uint64_t absolute_channel_difference_sum = 0;
  bool operator==(const PixelDifference&) const = default;
};

struct ReconstructionComparison {
  ReconstructionPreview left;
  ReconstructionPreview right;
  bool identical_reconstructed_bytes = false;
  bool identical_ordered_layout = false;
  // The physical counts compare where the bytes lie, not their values, so two layouts with equal
  // content may share no more than their first run.
  std::string shared_physical_bytes;
  std::string left_only_physical_bytes;
  std::string right_only_physical_bytes;
  std::string common_prefix_bytes;
  std::string differing_bytes;
  // Empty when no byte differs, since offset 0 is itself a valid answer.
  std::optional<std::string> first_different_logical_offset;
  // Empty when the two pictures differ in width or height, as their pixels then have no common
  // positions.
  std::optional<PixelDifference> pixel_difference;
  std::string note = COMPARISON_NOTE;
};

using ReviewResult = std::expected<void, std::string>;

ReviewResult check_review_stop(const ReconstructionStop& stop);

ReviewResult revalidate_hypothesis_layout(const zephrin::block::BlockSource& view,
                                          const zephrin::fs::FileSystem& filesystem,
                                          const ReconstructionAllocation& allocation,
                                          const ReconstructionHypothesis& hypothesis,
                                          const ReconstructionStop& stop);

std::expected<HypothesisReadBack, std::string> read_back_hypothesis(
    const zephrin::block::BlockSource& view, const zephrin::fs::FileSystem& filesystem,
    const ReconstructionAllocation& allocation, const ReconstructionHypothesis& hypothesis,
    const ReconstructionStop& stop);

std::expected<ReconstructionPreview, std::string> encode_reconstruction_preview(
    const ReconstructionHypothesis& hypothesis, const HypothesisReadBack& read_back,
    const ReconstructionStop& stop);

// Takes the read-backs as handed over, so the caller must pair each with its own hypothesis.
// Read-backs of unequal length are an error, not a difference.
std::expected<ReconstructionComparison, std::string> compare_hypothesis_bytes(
    const ReconstructionHypothesis& left, const ReconstructionHypothesis& right,
    const HypothesisReadBack& left_read, const HypothesisReadBack& right_read,
    const ReconstructionStop& stop);

}  // namespace kld::engine
