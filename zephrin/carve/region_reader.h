// The validators' only read path: a read-ahead window over the source, the
// unreadable ranges met while filling it, and the reads built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/carve/carve_error.h"
#include "zephrin/carve/chunk_reader.h"

namespace zephrin::carve {

inline constexpr std::uint64_t REGION_WINDOW = 262'144;

// One per carving run or re-identification; used on one thread only.
struct CarveRegionReader {
  std::vector<std::uint8_t> window;  // the source's bytes from window_start
  UnreadableList unreadable;         // zero-filled ranges met while reading
  zephrin::block::SharedSource source;
  const zephrin::block::CancelHook* cancel = nullptr;  // the run's; handed to long searches
  std::uint64_t region_end = 0;                        // the source's length
  std::uint64_t window_start = 0;
  std::uint64_t fetched_bytes = 0;  // saturating
};

CarveRegionReader new_region_reader(zephrin::block::SharedSource source,
                                    const zephrin::block::CancelHook* cancel);

// Exactly len bytes at offset: RegionEnd past region_end or on a short read
// of the source. Up to 256 KiB come from the window; larger reads go to the
// source directly.
CarveResult<std::vector<std::uint8_t>> region_read_at(CarveRegionReader& reader,
                                                      std::uint64_t offset, std::uint64_t len);

// The same bytes as region_read_at for len <= 256 KiB, as a view of the
// window (valid until the next read through the reader).
CarveResult<std::span<const std::uint8_t>> region_view_at(CarveRegionReader& reader,
                                                          std::uint64_t offset, std::uint64_t len);

// min(len, region_end - offset) bytes; empty, without error, when that is 0.
CarveResult<std::vector<std::uint8_t>> read_at_most(CarveRegionReader& reader, std::uint64_t offset,
                                                    std::uint64_t len);

CarveResult<std::uint8_t> read_u8(CarveRegionReader& reader, std::uint64_t offset);
CarveResult<std::uint16_t> read_u16_be(CarveRegionReader& reader, std::uint64_t offset);
CarveResult<std::uint16_t> read_u16_le(CarveRegionReader& reader, std::uint64_t offset);
CarveResult<std::uint32_t> read_u32_be(CarveRegionReader& reader, std::uint64_t offset);
CarveResult<std::uint64_t> read_u64_be(CarveRegionReader& reader, std::uint64_t offset);
CarveResult<std::uint64_t> read_u64_le(CarveRegionReader& reader, std::uint64_t offset);

// An empty needle, or one longer than the haystack, gives false.
bool bytes_contain(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle);

// Asked of each full search window in which the needle was not found.
using WindowStop = bool (*)(std::span<const std::uint8_t> window);
bool is_all_zero(std::span<const std::uint8_t> window);

struct FindResult {
  enum class Kind { Found, Stopped, NotFound };
  Kind kind = Kind::NotFound;
  std::uint64_t position = 0;  // Found: the match; Stopped: the window start
  bool operator==(const FindResult&) const = default;
};

inline constexpr const char* SEARCH_CANCELLED = "carving cancelled";

// The first needle occurrence inside [from, min(to, region_end)), searched in
// windows of up to 256 KiB that overlap by needle length - 1; Stopped at a
// full window for which `stop` answers yes. A cancel request of the run ends
// the search with the Message error "carving cancelled".
CarveResult<FindResult> find_forward(CarveRegionReader& reader,
                                     std::span<const std::uint8_t> needle, std::uint64_t from,
                                     std::uint64_t to, WindowStop stop);

}  // namespace zephrin::carve
