// The bounded search for two-run layouts of a deleted file: the first run
// starts at its known first cluster, the second ends where the trailer lies
// at the in-cluster position its length dictates; every layout is assembled,
// walked and decoded before it becomes a hypothesis.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reconstruct/admission.h"
#include "engine/reconstruct/report.h"

namespace kld::engine {

inline constexpr const char* SEARCH_SCOPE_OVERFLOW = "Search scope overflow";
inline constexpr const char* SEARCH_UNSUPPORTED =
    "Unsupported or unbounded reconstruction scope, geometry, allocation map or size";

struct ReconstructionSearchLimits {
  std::chrono::nanoseconds time = std::chrono::seconds(8);
  std::uint64_t splits = 256;
  std::uint64_t pairs = 2'000'000;
  std::uint64_t validations = 256;
  std::uint64_t assembled_bytes = 67'108'864;
  std::uint64_t decodes = 16;
  std::uint64_t hypotheses = 8;
  std::uint64_t read_piece = 65'536;
};

// Exclusive end indices of the scope clusters whose bytes end with the
// trailer at the file's last-cluster position; nothing when stopped.
std::optional<std::vector<std::uint64_t>> find_trailer_clusters(
    std::span<const std::uint8_t> scope_bytes, std::uint64_t cluster_size, std::uint64_t length,
    std::span<const std::uint8_t> trailer, const ReconstructionStop& stop);

// A report also when the search stops early; only unusable inputs are errors.
std::expected<ReconstructionReport, std::string> search_reconstruction_hypotheses(
    const zephrin::block::BlockSource& view, const zephrin::fs::FileSystem& filesystem,
    const ReconstructionAllocation& allocation, std::string_view selected_id,
    const ReconstructionStop& stop, const ReconstructionSearchLimits& limits = {});

}  // namespace kld::engine
