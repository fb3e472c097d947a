// Reading an acquisition map back: the verifying reader (header digest,
// strict header, the record chain, a torn last record), the check of the
// rescued image bytes against their digests, and the questions other parts
// ask of a map: is this range rescued, and what covers these extents.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output/acquisition_map.h"
#include "platform/file.h"
#include "platform/memory_status.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::engine {

inline constexpr std::size_t MAP_READ_BUFFER = 131'072;  // 128 KiB
// Records between two checks of the run control and the memory reserve.
inline constexpr std::uint64_t MAP_CHECK_STEP = 1'024;
inline constexpr std::string_view MAP_MEMORY_TEXT =
    "Available memory reserve too low to validate acquisition map";
inline constexpr std::string_view IMAGE_SIZE_CHANGED_TEXT = "Acquisition image size changed";
inline constexpr std::string_view RESCUED_BYTES_CHANGED_TEXT =
    "Rescued image bytes changed; refusing resume or mapped read";

// True when the memory reserve is too low to go on.
using MemoryReserveCheck = std::function<bool()>;

// Reads and verifies the map in an open file; writes nothing. A partial last
// record whose count byte is valid is ignored: the map's file length then
// ends before it. Any broken rule gives INVALID_MAP_TEXT, a header that does
// not parse the JSON reader's text, a read failure the system's text.
std::expected<AcquisitionMap, std::string> read_acquisition_map(
    const kld::platform::ReadOnlyFile& map_file, const zephrin::block::CancelHook* control,
    const MemoryReserveCheck& memory_low = [] { return kld::platform::check_memory_reserve(); });

// Whether every byte of [offset, offset + length) lies in rescued ranges. A
// zero length is true up to and at the image end; an end past it is false.
bool map_range_rescued(const AcquisitionMap& map, std::uint64_t offset, std::uint64_t length);

struct ImageExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

enum class CoverageKind : std::uint8_t { Bad = 0, Pending = 1, Untried = 2 };

struct CoverageSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  CoverageKind kind = CoverageKind::Bad;
  bool operator==(const CoverageSegment&) const = default;
};

inline constexpr std::size_t MAX_COVERAGE_SEGMENTS = 32;
inline constexpr std::uint64_t MAX_COVERAGE_VISITS = 262'144;
inline constexpr std::uint64_t COVERAGE_CHECK_STEP = 256;

struct MapCoverage {
  std::uint64_t rescued = 0;
  std::uint64_t bad = 0;
  std::uint64_t pending = 0;
  std::uint64_t untried = 0;
  // Bytes of the extents not classified (the largest u64 when their total
  // overflows).
  std::uint64_t unknown = 0;
  std::vector<CoverageSegment> segments;  // at most 32, ascending, merged
  bool details_limited = false;           // more segments than listed
  bool limited = false;                   // the walk stopped early
  bool operator==(const MapCoverage&) const = default;
};

// Classifies the bytes of ascending, disjoint extents by the map's ranges.
// `stop` is asked at the first range visited and at every 256th; a true
// answer ends the walk, limited.
MapCoverage summarize_map_coverage(const AcquisitionMap& map, std::span<const ImageExtent> extents,
                                   const std::function<bool()>& stop);

// Re-reads every rescued range of the image and compares its SHA-256 with
// the map's.
std::expected<void, std::string> verify_rescued_image_bytes(
    const kld::platform::ReadOnlyFile& image, const AcquisitionMap& map,
    const zephrin::block::CancelHook* control);

}  // namespace kld::engine
