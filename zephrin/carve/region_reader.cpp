#include "zephrin/carve/region_reader.h"

#include <algorithm>
#include <cstring>

#include "base/checked.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;

template <typename T, bool BigEndian>
CarveResult<T> read_int(CarveRegionReader& reader, std::uint64_t offset) {
  auto v = region_view_at(reader, offset, sizeof(T));
  if (!v) return std::unexpected(v.error());
  T out = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t at = BigEndian ? i : sizeof(T) - 1 - i;
    out = static_cast<T>((out << 8) | (*v)[at]);
  }
  return out;
}

}  // namespace

CarveRegionReader new_region_reader(zephrin::block::SharedSource source,
                                    const zephrin::block::CancelHook* cancel) {
  CarveRegionReader r;
  r.region_end = source->len();
  r.source = std::move(source);
  r.cancel = cancel;
  return r;
}

CarveResult<std::span<const std::uint8_t>> region_view_at(CarveRegionReader& reader,
                                                          std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t end = saturating_add(offset, len);
  if (reader.region_end < end)
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  if (len == 0) return std::span<const std::uint8_t>{};
  if (len > REGION_WINDOW)
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  if (offset < reader.window_start ||
      saturating_add(reader.window_start, reader.window.size()) < end) {
    const std::uint64_t n = std::min(reader.region_end - offset, REGION_WINDOW);
    reader.window.resize(n);
    auto got = read_chunk_with_retry(*reader.source, offset, reader.window, reader.unreadable, 0);
    if (!got) {
      // The window's bytes are no longer those of window_start.
      reader.window.clear();
      return std::unexpected(got.error());
    }
    if (*got < reader.window.size()) reader.window.resize(*got);
    reader.window_start = offset;
    reader.fetched_bytes = saturating_add(reader.fetched_bytes, *got);
  }
  const std::uint64_t rel = offset - reader.window_start;
  if (reader.window.size() < rel + len)
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  return std::span<const std::uint8_t>(reader.window).subspan(rel, len);
}

CarveResult<std::vector<std::uint8_t>> region_read_at(CarveRegionReader& reader,
                                                      std::uint64_t offset, std::uint64_t len) {
  if (len <= REGION_WINDOW) {
    auto v = region_view_at(reader, offset, len);
    if (!v) return std::unexpected(v.error());
    return std::vector<std::uint8_t>(v->begin(), v->end());
  }
  if (reader.region_end < saturating_add(offset, len))
    return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  // len fits the source here, so the buffer is bounded by the source's size.
  std::vector<std::uint8_t> out(len);
  auto got = read_chunk_with_retry(*reader.source, offset, out, reader.unreadable, 0);
  if (!got) return std::unexpected(got.error());
  reader.fetched_bytes = saturating_add(reader.fetched_bytes, *got);
  if (*got < len) return std::unexpected(CarveError::region_end(offset, len, reader.region_end));
  return out;
}

CarveResult<std::vector<std::uint8_t>> read_at_most(CarveRegionReader& reader, std::uint64_t offset,
                                                    std::uint64_t len) {
  const std::uint64_t avail = offset >= reader.region_end ? 0 : reader.region_end - offset;
  const std::uint64_t n = std::min(len, avail);
  if (n == 0) return std::vector<std::uint8_t>{};
  return region_read_at(reader, offset, n);
}

CarveResult<std::uint8_t> read_u8(CarveRegionReader& reader, std::uint64_t offset) {
  return read_int<std::uint8_t, true>(reader, offset);
}
CarveResult<std::uint16_t> read_u16_be(CarveRegionReader& reader, std::uint64_t offset) {
  return read_int<std::uint16_t, true>(reader, offset);
}
CarveResult<std::uint16_t> read_u16_le(CarveRegionReader& reader, std::uint64_t offset) {
  return read_int<std::uint16_t, false>(reader, offset);
}
CarveResult<std::uint32_t> read_u32_be(CarveRegionReader& reader, std::uint64_t offset) {
  return read_int<std::uint32_t, true>(reader, offset);
}
CarveResult<std::uint64_t> read_u64_be(CarveRegionReader& reader, std::uint64_t offset) {
  return read_int<std::uint64_t, true>(reader, offset);
}
CarveResult<std::uint64_t> read_u64_le(CarveRegionReader& reader, std::uint64_t offset) {
  return read_int<std::uint64_t, false>(reader, offset);
}

bool bytes_contain(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool is_all_zero(std::span<const std::uint8_t> window) {
  return std::all_of(window.begin(), window.end(), [](std::uint8_t b) { return b == 0; });
}

namespace {

// Index of the first full occurrence of the needle in the window.
std::optional<std::size_t> first_match(std::span<const std::uint8_t> window,
                                       std::span<const std::uint8_t> needle) {
  if (needle.size() > window.size()) return std::nullopt;
  const void* hit = memmem(window.data(), window.size(), needle.data(), needle.size());
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - window.data());
}

}  // namespace

CarveResult<FindResult> find_forward(CarveRegionReader& reader,
                                     std::span<const std::uint8_t> needle, std::uint64_t from,
                                     std::uint64_t to, WindowStop stop) {
  const std::uint64_t n = needle.size();
  if (n == 0) return FindResult{};
  const std::uint64_t limit = std::min(reader.region_end, to);
  std::uint64_t pos = from;
  while (pos < limit) {
    if (cancel_requested(reader.cancel))
      return std::unexpected(CarveError::with_message(SEARCH_CANCELLED));
    const std::uint64_t w = std::min(limit - pos, REGION_WINDOW);
    // The bytes already held from pos answer the search when they contain a
    // match: the first complete match in a prefix of the window is the first
    // match of the whole window. Only otherwise is the window refilled at pos.
    if (pos >= reader.window_start && pos - reader.window_start < reader.window.size()) {
      const std::uint64_t rel = pos - reader.window_start;
      const std::uint64_t held = std::min<std::uint64_t>(reader.window.size() - rel, w);
      auto cached = std::span<const std::uint8_t>(reader.window).subspan(rel, held);
      if (auto i = first_match(cached, needle))
        return FindResult{FindResult::Kind::Found, pos + *i};
    }
    auto view = region_view_at(reader, pos, w);
    if (!view) return std::unexpected(view.error());
    if (view->size() < n) break;
    if (auto i = first_match(*view, needle)) return FindResult{FindResult::Kind::Found, pos + *i};
    if (view->size() == REGION_WINDOW && stop != nullptr && stop(*view))
      return FindResult{FindResult::Kind::Stopped, pos};
    pos += view->size() - (n - 1);
  }
  return FindResult{};
}

}  // namespace zephrin::carve
