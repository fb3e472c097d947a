/*
 * Gives validators bounded random access to a source through one cached window. Small requests are
 * answered by region_view_at, which refills the window from the requested offset on a miss, either
 * in place from bytes the source holds or through the retrying chunk reader; larger ones are read
 * into a buffer of their own. Unreadable ranges and fetched bytes add up in the reader across
 * calls. RegionWindow presents the same reader to the format library, and carve_error translates
 * that library's errors back.
 */
#include "zephrin/carve/region_reader.h"

#include <algorithm>

#include "base/checked.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using zephrin::format::WindowError;

}  // namespace

CarveRegionReader new_region_reader(zephrin::block::SharedSource source,
                                    const zephrin::block::CancelHook* cancel) {
  CarveRegionReader r;
  // The length has to be taken before the pointer is moved from.
  r.region_end = source->len();
  r.source = std::move(source);
  r.cancel = cancel;
  return r;
}

CarveResult<std::span<const std::uint8_t>> region_view_at(CarveRegionReader& reader,
                                                          std::uint64_t offset, std::uint64_t len) {
  // Saturating, so an offset near the 64-bit limit fails the bounds check instead of wrapping to a
  // small end.
  const std::uint64_t end = saturating_add(offset, len);
  if (reader.region_end < end)
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  if (len == 0) return std::span<const std::uint8_t>{};
  if (len > REGION_WINDOW)
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  // A miss is a request that starts before the window or ends after it. The new window begins at
  // `offset`, which suits forward reading: stepping back by even one byte refetches a whole
  // window.
  if (offset < reader.window_start ||
      saturating_add(reader.window_start, reader.window.size()) < end) {
    const std::uint64_t n = std::min(reader.region_end - offset, REGION_WINDOW);
    std::uint64_t got = 0;
    if (auto held = reader.source->held_at(offset, n)) {
      // The span points into the source's own memory, so nothing is copied; `source` keeps that
      // owner alive.
      reader.window = *held;
      got = n;
    } else {
      // Drop the span first, because resizing `filled` may move its buffer. Views handed out
      // earlier may likewise point at overwritten or freed bytes after a refill.
      reader.window = {};
      reader.filled.resize(n);
      auto read =
          read_chunk_with_retry(*reader.source, offset, reader.filled, reader.unreadable, 0);
      // On failure the window stays empty: its bytes are no longer those of
      // window_start.
      if (!read) return std::unexpected(read.error());
      got = *read;
      reader.window = std::span<const std::uint8_t>(reader.filled).first(got);
    }
    reader.window_start = offset;
    reader.fetched_bytes = saturating_add(reader.fetched_bytes, got);
  }
  const std::uint64_t rel = offset - reader.window_start;
  // The source may end before region_end and leave a short window, which is reported as the
  // region's end.
  if (reader.window.size() < rel + len)
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  return reader.window.subspan(rel, len);
}

CarveResult<std::vector<std::uint8_t>> region_read_at(CarveRegionReader& reader,
                                                      std::uint64_t offset, std::uint64_t len) {
  if (len <= REGION_WINDOW) {
    auto v = region_view_at(reader, offset, len);
    if (!v) return std::unexpected(v.error());
    // Copied out, so the result survives later refills, unlike a view.
    return std::vector<std::uint8_t>(v->begin(), v->end());
  }
  if (reader.region_end < saturating_add(offset, len))
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  // len fits the source here, so the buffer is bounded by the source's size.
  std::vector<std::uint8_t> out(len);
  // Goes around the window, which stays valid for later small reads.
  auto got = read_chunk_with_retry(*reader.source, offset, out, reader.unreadable, 0);
  if (!got) return std::unexpected(got.error());
  reader.fetched_bytes = saturating_add(reader.fetched_bytes, *got);
  // Zero-filled bytes count as read, so a short count means that the source ended early; no
  // partial result is returned.
  if (*got < len) return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  return out;
}

CarveResult<std::vector<std::uint8_t>> read_at_most(CarveRegionReader& reader, std::uint64_t offset,
                                                    std::uint64_t len) {
  // Tested before subtracting, since an offset past the end would wrap to a huge length.
  const std::uint64_t avail = offset >= reader.region_end ? 0 : reader.region_end - offset;
  const std::uint64_t n = std::min(len, avail);
  if (n == 0) return std::vector<std::uint8_t>{};
  return region_read_at(reader, offset, n);
}

// Looks in the window first and falls back to region_view_at. The checks subtract rather than add,
// each after the comparison that keeps its difference from wrapping, so no sum can overflow.
zephrin::format::WindowResult<zephrin::format::Bytes> RegionWindow::read(std::uint64_t offset,
                                                                         std::uint64_t len) {
  // Bytes the window holds come straight from it, as region_view_at would
  // hand them out without a refill.
  if (len != 0 && len <= REGION_WINDOW && offset >= reader_.window_start &&
      offset - reader_.window_start <= reader_.window.size() &&
      reader_.window.size() - (offset - reader_.window_start) >= len &&
      offset <= reader_.region_end && reader_.region_end - offset >= len)
    return reader_.window.subspan(offset - reader_.window_start, len);
  auto view = region_view_at(reader_, offset, len);
  if (view) return *view;
  const CarveError& e = view.error();
  // The window fails only at the region end or with the source's error.
  if (e.kind() == CarveError::Kind::Block && e.block_error())
    return std::unexpected(WindowError::io(*e.block_error()));
  return std::unexpected(WindowError::end(offset, len, reader_.region_end));
}

// Hands out what is cached from `offset` on without reading: possibly fewer than max_len bytes,
// and an empty span when the offset lies outside the window.
zephrin::format::Bytes RegionWindow::held(std::uint64_t offset, std::uint64_t max_len) const {
  if (offset < reader_.window_start || offset - reader_.window_start >= reader_.window.size())
    return {};
  const std::uint64_t rel = offset - reader_.window_start;
  const std::uint64_t n = std::min<std::uint64_t>(reader_.window.size() - rel, max_len);
  return reader_.window.subspan(rel, n);
}

CarveError carve_error(const WindowError& error) {
  // Stopped leaves the switch and becomes the cancel message; an Io error without a block error
  // keeps its text alone.
  switch (error.kind()) {
    case WindowError::Kind::End:
      return CarveError::region_end(error.offset(), error.len(), error.window_end());
    case WindowError::Kind::Io:
      if (const auto* b = error.block_error()) return CarveError::block(*b);
      return CarveError::with_message(error.message());
    case WindowError::Kind::Stopped:
      break;
  }
  return CarveError::with_message(SEARCH_CANCELLED);
}

CarveResult<FindResult> find_forward(CarveRegionReader& reader,
                                     std::span<const std::uint8_t> needle, std::uint64_t from,
                                     std::uint64_t to, WindowStop stop) {
  // The adapter refers to the caller's reader, so the window left by one search serves the next,
  // and the search adds to the reader's fetched bytes and unreadable list.
  RegionWindow window(reader);
  return carve_result(zephrin::format::find_forward(window, needle, from, to, stop));
}

}  // namespace zephrin::carve
