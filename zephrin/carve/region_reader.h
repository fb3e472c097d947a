// The validators' only read path: a read-ahead window over the source, the
// unreadable ranges met while filling it, and the format walkers' window over
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "zephrin/block/block_source.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/carve/carve_error.h"
#include "zephrin/carve/chunk_reader.h"
#include "zephrin/format/search.h"
#include "zephrin/format/window.h"

namespace zephrin::carve {

inline constexpr std::uint64_t REGION_WINDOW = 262'144;

// One per carving run or re-identification; used on one thread only.
struct CarveRegionReader {
  CarveRegionReader() = default;
  // Moved, never copied: the window may look into `filled`.
  CarveRegionReader(CarveRegionReader&&) = default;
  CarveRegionReader& operator=(CarveRegionReader&&) = default;
  CarveRegionReader(const CarveRegionReader&) = delete;
  CarveRegionReader& operator=(const CarveRegionReader&) = delete;

  // The source's bytes from window_start: `filled`, or bytes the source
  // holds itself (BlockSource::held_at).
  std::span<const std::uint8_t> window;
  std::vector<std::uint8_t> filled;
  UnreadableList unreadable;  // zero-filled ranges met while reading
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

// N bytes at offset from the window as a checked fixed layout.
template <std::size_t N>
CarveResult<kld::base::Fixed<N>> region_fixed(CarveRegionReader& reader, std::uint64_t offset) {
  auto view = region_view_at(reader, offset, N);
  if (!view) return std::unexpected(view.error());
  auto f = kld::base::fixed<N>(*view);
  if (!f) return std::unexpected(CarveError::region_end(offset, N, reader.region_end));
  return *f;
}

// min(len, region_end - offset) bytes; empty, without error, when that is 0.
CarveResult<std::vector<std::uint8_t>> read_at_most(CarveRegionReader& reader, std::uint64_t offset,
                                                    std::uint64_t len);

inline constexpr const char* SEARCH_CANCELLED = "carving cancelled";

// The format walkers' window over the reader: reads are region_view_at's
// (256 KiB at the most), held bytes are the window's, and a stop request is
// the run's cancel request.
class RegionWindow final : public zephrin::format::Window {
 public:
  explicit RegionWindow(CarveRegionReader& reader)
      : Window(reader.region_end, REGION_WINDOW), reader_(reader) {}
  zephrin::format::WindowResult<zephrin::format::Bytes> read(std::uint64_t offset,
                                                             std::uint64_t len) override;
  zephrin::format::Bytes held(std::uint64_t offset, std::uint64_t max_len) const override;
  bool stop_requested() const override { return cancel_requested(reader_.cancel); }

 private:
  CarveRegionReader& reader_;
};

// A walker's failed read as the reader's own error: RegionEnd for a range
// past the region end, the block error of a failed read, and the Message
// error "carving cancelled" for a stop.
CarveError carve_error(const zephrin::format::WindowError& error);

template <typename T>
CarveResult<T> carve_result(zephrin::format::WindowResult<T> r) {
  if (!r) return std::unexpected(carve_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

using zephrin::format::bytes_contain;
using zephrin::format::FindResult;
using zephrin::format::is_all_zero;
using zephrin::format::WindowStop;

// The first needle occurrence inside [from, min(to, region_end)), searched in
// windows of up to 256 KiB that overlap by needle length - 1; Stopped at a
// full window for which `stop` answers yes. A cancel request of the run ends
// the search with the Message error "carving cancelled".
CarveResult<FindResult> find_forward(CarveRegionReader& reader,
                                     std::span<const std::uint8_t> needle, std::uint64_t from,
                                     std::uint64_t to, WindowStop stop);

}  // namespace zephrin::carve
