// Selected-file research: before a reconstruction of a deleted FAT file, its
// directory entry is found again on the parent path and the byte offset of
// its first cluster and its size are established.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sources/scan_control.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine {

// At most this many items of the parent-path walk are looked at.
inline constexpr std::uint64_t RESEARCH_WALK_ITEMS = 65'536;

struct ResearchResult {
  std::uint64_t first_cluster_offset = 0;
  std::uint32_t size = 0;
  bool operator==(const ResearchResult&) const = default;
};

// The FAT metadata walk the research runs: entries below the root along the
// path filter, not descending below it; an unreadable directory is an error
// item (its text). nullopt ends the walk.
class FatPathWalk {
 public:
  virtual ~FatPathWalk() = default;
  virtual std::optional<std::expected<zephrin::fat::FatWalkEntry, std::string>> next() = 0;
};
using OpenFatPathWalk = std::function<std::unique_ptr<FatPathWalk>(
    const zephrin::fat::FatVolume& volume, const std::vector<std::string>& path_filter,
    const ScanControl* control)>;

// `fat_volume` is null when the candidate's volume is not FAT.
std::expected<ResearchResult, std::string> research_selected_file(
    const zephrin::fat::FatVolume* fat_volume, const zephrin::fs::RecoveryCandidate& candidate,
    const ScanControl* control, const OpenFatPathWalk& open_walk);

// The components of a "\"-separated path (empty ones dropped).
std::vector<std::string> path_components(std::string_view path);

}  // namespace kld::engine
