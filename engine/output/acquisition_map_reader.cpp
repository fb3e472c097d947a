/*
 * Rebuilds an acquisition map from its stored bytes and answers questions about the finished map
 * and the image beside it. Reading runs front to back: the framed header is checked and turned
 * into a map without records, then each record is checked against the digest chain and applied,
 * which moves the map's valid length, record count and chain digest forward for the next one. The
 * remaining functions take the map as const and walk its ordered ranges, to test whether bytes are
 * rescued, to divide image extents by state, or to compare rescued image bytes with their stored
 * digests.
 */
#include "engine/output/acquisition_map_reader.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/checked.h"

namespace kld::engine {

namespace {

using kld::base::checked_add;
using kld::platform::ReadOnlyFile;

std::unexpected<std::string> invalid_map() {
  return std::unexpected(std::string(INVALID_MAP_TEXT));
}

// Fills `buf` from `offset`; false when the file ends first.
std::expected<bool, std::string> read_full(const ReadOnlyFile& file, std::uint64_t offset,
                                           std::span<std::uint8_t> buf) {
  // One read may return fewer bytes than asked, so reading goes on until the buffer is full. Zero
  // bytes means end of file, reported as false so that each caller picks its own error text.
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = file.pread(offset + got, buf.subspan(got));
    if (!n) return std::unexpected(n.error().text);
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

// The records after the header, through one 128 KiB window.
class RecordWindow {
 public:
  RecordWindow(const ReadOnlyFile& file, std::uint64_t file_length)
      : file_(file), file_length_(file_length), buf_(MAP_READ_BUFFER) {}

  // `n` bytes at `offset` (inside the file), valid until the next call.
  std::expected<std::span<const std::uint8_t>, std::string> at(std::uint64_t offset,
                                                               std::size_t n) {
    // Nothing is held at first, so the first call always reads. A request that runs past the held
    // bytes reloads the window from its own offset, so a record lying across the old edge comes
    // back in one piece.
    if (offset < start_ || offset + n > start_ + held_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), file_length_ - offset));
      auto full = read_full(file_, offset, std::span<std::uint8_t>(buf_).first(want));
      if (!full) return std::unexpected(full.error());
      // The file shrank under the reader.
      if (!*full || want < n) return invalid_map();
      start_ = offset;
      held_ = want;
    }
    return std::span<const std::uint8_t>(buf_).subspan(static_cast<std::size_t>(offset - start_),
                                                       n);
  }

 private:
  const ReadOnlyFile& file_;
  std::uint64_t file_length_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t start_ = 0;
  std::size_t held_ = 0;
};

std::expected<void, std::string> check_cancel(const zephrin::block::CancelHook* control) {
  return zephrin::block::check_verification_cancel(control);
}

}  // namespace

std::expected<AcquisitionMap, std::string> read_acquisition_map(
    const ReadOnlyFile& map_file, const zephrin::block::CancelHook* control,
    const MemoryReserveCheck& memory_low) {
  const auto file_length = map_file.length();
  if (!file_length) return std::unexpected(file_length.error().text);
  if (auto c = check_cancel(control); !c) return std::unexpected(c.error());
  const std::uint64_t len = *file_length;
  // The upper limit leaves room for the largest map: 2,000,000 two-entry records of 145 bytes are
  // 290,000,000 bytes, and the longest header with its frame adds 65,580.
  if (len < MAP_HEADER_FRAME || len > MAX_MAP_FILE_BYTES) return invalid_map();

  std::uint8_t lead[12];
  auto got = read_full(map_file, 0, lead);
  if (!got) return std::unexpected(got.error());
  if (!*got || std::memcmp(lead, MAP_MAGIC.data(), MAP_MAGIC.size()) != 0) return invalid_map();
  const std::uint32_t h = kld::base::fixed_head<12>(lead).le32<8>();
  // H is bounded before it sizes the buffer below, and the file must hold the whole framed header.
  if (h < 1 || h > MAX_MAP_HEADER_TEXT || len < std::uint64_t{h} + MAP_HEADER_FRAME)
    return invalid_map();

  // Magic, H, text and the stored digest, hashed as they stand.
  std::vector<std::uint8_t> head(MAP_HEADER_FRAME + h);
  std::copy(std::begin(lead), std::end(lead), head.begin());
  got = read_full(map_file, 12, std::span<std::uint8_t>(head).subspan(12));
  if (!got) return std::unexpected(got.error());
  if (!*got) return invalid_map();
  // With H = 100 the buffer has 144 bytes: the digest covers the first 112 and is compared with
  // the last 32.
  const auto header_digest = kld::base::sha256(std::span<const std::uint8_t>(head).first(12 + h));
  if (!std::equal(header_digest.begin(), header_digest.end(), head.begin() + 12 + h))
    return invalid_map();

  const std::string_view text(reinterpret_cast<const char*>(head.data() + 12), h);
  auto header = parse_acquisition_header(text);
  if (!header) return std::unexpected(header.error());
  // Parsing settles only the form of the text; the values must pass their own rules before a map
  // is built on them.
  if (auto ok = validate_acquisition_header(*header); !ok) return std::unexpected(ok.error());
  AcquisitionMap map = new_acquisition_map(std::move(*header), header_digest, h);

  RecordWindow window(map_file, len);
  std::array<MapRangeEntry, 2> entries;
  kld::base::Sha256 hasher;
  while (map.map_file_length < len) {
    // Also true at zero records, so cancellation and memory are checked before the first record is
    // applied.
    if (map.record_count % MAP_CHECK_STEP == 0) {
      if (auto c = check_cancel(control); !c) return std::unexpected(c.error());
      if (memory_low && memory_low()) return std::unexpected(std::string(MAP_MEMORY_TEXT));
    }
    if (map.record_count >= MAX_MAP_RECORDS) return invalid_map();
    const std::uint64_t pos = map.map_file_length;
    auto count = window.at(pos, 1);
    if (!count) return std::unexpected(count.error());
    // Copied out now, because the next window call may overwrite the byte.
    const std::size_t n = (*count)[0];
    if (n != 1 && n != 2) return invalid_map();
    // 89 bytes for one entry, 145 for two. When fewer remain, the loop ends with the map's valid
    // length still at this record's start, where the next append writes over the torn bytes.
    const std::uint64_t size = map_record_bytes(n);
    // A crash while appending leaves a partial last record.
    if (len - pos < size) break;
    auto record = window.at(pos, static_cast<std::size_t>(size));
    if (!record) return std::unexpected(record.error());
    const std::size_t body = 1 + MAP_ENTRY_BYTES * n;
    // Hashing the previous digest ahead of the count and entries ties each record to its place:
    // one removed, changed or moved breaks the chain here.
    const auto digest =
        hasher.reset().update(map.chain_digest).update(record->first(body)).finish();
    if (!std::equal(digest.begin(), digest.end(),
                    record->begin() + static_cast<std::ptrdiff_t>(body)))
      return invalid_map();
    // Both entries are decoded before either is applied, since a record takes effect as a whole.
    for (std::size_t i = 0; i < n; ++i) {
      auto e = decode_map_entry(record->subspan(1 + MAP_ENTRY_BYTES * i, MAP_ENTRY_BYTES));
      if (!e) return std::unexpected(e.error());
      entries[i] = *e;
    }
    // The loop depends on this call to advance the valid length and the chain digest.
    if (auto ok = apply_map_checkpoint(map, std::span<const MapRangeEntry>(entries).first(n),
                                       digest, size);
        !ok)
      return std::unexpected(ok.error());
  }
  if (auto c = check_cancel(control); !c) return std::unexpected(c.error());
  return map;
}

bool map_range_rescued(const AcquisitionMap& map, std::uint64_t offset, std::uint64_t length) {
  // An empty range counts as rescued anywhere up to and including the image's end.
  if (length == 0) return offset <= map.header.length;
  const auto end = checked_add(offset, length);
  if (!end || *end > map.header.length) return false;
  // Finds the first range starting after the offset, then steps back to the one that may contain
  // it. With ranges at 0, 4096 and 8192, offset 5000 finds 8192 and steps back to 4096.
  auto it = map.ranges.upper_bound(offset);
  if (it == map.ranges.begin()) return false;
  --it;
  std::uint64_t pos = offset;
  while (pos < *end) {
    if (it == map.ranges.end()) return false;
    const MapRange& r = it->second;
    if (r.start > pos || r.end() <= pos || r.state != RangeState::Rescued) return false;
    pos = r.end();
    ++it;
  }
  return true;
}

MapCoverage summarize_map_coverage(const AcquisitionMap& map, std::span<const ImageExtent> extents,
                                   const std::function<bool()>& stop) {
  MapCoverage out;
  std::uint64_t total = 0;
  bool valid = true;
  std::uint64_t previous_end = 0;
  // Extents must be non-empty, in ascending order, without overlap and inside the image; they may
  // touch. A sum that overflows is held at the largest value.
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const auto& x = extents[i];
    const auto sum = checked_add(total, x.length);
    total = sum ? *sum : ~std::uint64_t{0};
    const auto end = checked_add(x.offset, x.length);
    if (!sum || x.length == 0 || !end || *end > map.header.length ||
        (i > 0 && x.offset < previous_end))
      valid = false;
    if (end) previous_end = *end;
    if (!sum) break;
  }
  // Every byte starts as unknown and moves to a state's count when its range is visited, so an
  // early return leaves the unvisited rest unknown.
  out.unknown = total;
  if (!valid) {
    out.limited = true;
    return out;
  }

  std::uint64_t visits = 0;
  // Joins a piece to the last segment when kind and position continue it, even across touching
  // extents. At the segment limit new pieces are dropped and flagged, but the byte counts stay
  // exact.
  const auto add_segment = [&](std::uint64_t offset, std::uint64_t length, CoverageKind kind) {
    if (!out.segments.empty()) {
      auto& last = out.segments.back();
      if (last.kind == kind && last.offset + last.length == offset) {
        last.length += length;
        return;
      }
    }
    if (out.segments.size() < MAX_COVERAGE_SEGMENTS) {
      out.segments.push_back({offset, length, kind});
    } else {
      out.details_limited = true;
    }
  };
  for (const auto& x : extents) {
    const std::uint64_t end = x.offset + x.length;
    std::uint64_t pos = x.offset;
    auto it = map.ranges.upper_bound(pos);
    if (it == map.ranges.begin()) {
      out.limited = true;
      return out;
    }
    --it;
    while (pos < end) {
      // Visits are counted over all extents together, so a range shared by two extents counts
      // twice.
      if (it == map.ranges.end() || visits == MAX_COVERAGE_VISITS) {
        out.limited = true;
        return out;
      }
      if (visits % COVERAGE_CHECK_STEP == 0 && stop && stop()) {
        out.limited = true;
        return out;
      }
      ++visits;
      const MapRange& r = it->second;
      if (r.start > pos || r.end() <= pos) {  // a gap in the ranges
        out.limited = true;
        return out;
      }
      // An extent from 1000 to 5000 over ranges 0 to 4096 and 4096 to 8192 gives overlaps of 3096
      // and 904.
      const std::uint64_t overlap = std::min(r.end(), end) - pos;
      out.unknown -= overlap;
      switch (r.state) {
        case RangeState::Rescued:
          out.rescued += overlap;
          break;
        case RangeState::Bad:
          out.bad += overlap;
          add_segment(pos, overlap, CoverageKind::Bad);
          break;
        case RangeState::Pending:
          out.pending += overlap;
          add_segment(pos, overlap, CoverageKind::Pending);
          break;
        case RangeState::Untried:
          out.untried += overlap;
          add_segment(pos, overlap, CoverageKind::Untried);
          break;
      }
      pos += overlap;
      ++it;
    }
  }
  return out;
}

std::expected<void, std::string> verify_rescued_image_bytes(
    const ReadOnlyFile& image, const AcquisitionMap& map,
    const zephrin::block::CancelHook* control) {
  const auto length = image.length();
  if (!length) return std::unexpected(length.error().text);
  if (auto c = check_cancel(control); !c) return std::unexpected(c.error());
  // Compared before any hashing, so an image of another length is refused without reading its
  // bytes.
  if (*length != map.header.length) return std::unexpected(std::string(IMAGE_SIZE_CHANGED_TEXT));
  std::vector<std::uint8_t> buf(map.header.options.block_bytes);
  for (const auto& [start, r] : map.ranges) {
    // Only rescued ranges carry a digest of their image bytes; the others have nothing to compare.
    if (r.state != RangeState::Rescued) continue;
    if (auto c = check_cancel(control); !c) return std::unexpected(c.error());
    // Every range is at most block_bytes long (entries are checked so).
    const auto bytes = std::span<std::uint8_t>(buf).first(static_cast<std::size_t>(r.length));
    auto full = read_full(image, r.start, bytes);
    if (!full) return std::unexpected(full.error());
    // An image that ends early gives the same text as a digest mismatch, while a failed read keeps
    // the system's text.
    if (!*full || kld::base::sha256(bytes) != r.digest)
      return std::unexpected(std::string(RESCUED_BYTES_CHANGED_TEXT));
  }
  if (auto c = check_cancel(control); !c) return std::unexpected(c.error());
  return {};
}

}  // namespace kld::engine
