/*
 * Joins opened segment sources into one address space and serves reads that may cross from one
 * segment into the next. The factory checks the segments, gives each a running start offset and
 * sums their lengths; the reader then relies on that table being non-empty, starting at zero and
 * strictly ascending. A read is checked against the total length, placed in a segment by binary
 * search, and carried forward segment by segment until the buffer is full or a segment falls
 * short.
 */
#include "zephrin/image/split_raw.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"

namespace zephrin::image {

using zephrin::block::BlockError;

SplitRawSource::SplitRawSource(std::string first_path, std::vector<SplitSegment> segments,
                               std::uint64_t len)
    : first_path_(std::move(first_path)),
      segments_(std::move(segments)),
      id_(kld::base::uuid_v4()),
      len_(len),
      geometry_{512, std::nullopt, 0} {}

// The subtraction needs at least one segment, which the factory ensures; with none, the unsigned
// size would wrap.
std::string SplitRawSource::description() const {
  return fmt::format("{} (+{} segments)", first_path_, segments_.size() - 1);
}

zephrin::block::BlockResult<std::uint64_t> SplitRawSource::read_at(
    std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (auto ok = zephrin::block::check_read_request(offset, buf.size(), len_); !ok)
    return std::unexpected(ok.error());
  const std::uint64_t n = buf.size();
  // Without this exit an empty read would get a chunk of 0 in the loop and be reported as a short
  // read.
  if (n == 0) return 0;
  // The last segment whose start is not past the offset.
  auto it =
      std::upper_bound(segments_.begin(), segments_.end(), offset,
                       [](std::uint64_t off, const SplitSegment& s) { return off < s.start; });
  if (it == segments_.begin()) return std::unexpected(BlockError::out_of_bounds(offset, n, len_));
  // With starts 0, 1000 and 1024, offset 1000 makes upper_bound stop at index 2, and stepping back
  // gives index 1.
  std::size_t index = static_cast<std::size_t>(it - segments_.begin()) - 1;
  std::uint64_t done = 0;
  std::uint64_t position = offset;
  for (; index < segments_.size(); ++index) {
    const SplitSegment& segment = segments_[index];
    const std::uint64_t seg_len = segment.source->len();
    const std::uint64_t within = position - segment.start;
    const std::uint64_t chunk = within >= seg_len ? 0 : std::min(n - done, seg_len - within);
    if (chunk == 0) return std::unexpected(BlockError::short_read(n, done));
    auto got = segment.source->read_at(within, buf.subspan(done, chunk));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(BlockError::short_read(n, done));
    const std::uint64_t count = std::min(*got, chunk);
    done += count;
    // A partial answer ends the read here, because bytes from the next segment would otherwise
    // follow a gap in the buffer.
    if (count < chunk) return done;
    if (done == n) return n;
    auto next = kld::base::checked_add(position, count);
    if (!next) return std::unexpected(BlockError::integer_overflow());
    position = *next;
  }
  return std::unexpected(BlockError::out_of_bounds(offset, n, len_));
}

ImageResult<std::shared_ptr<SplitRawSource>> new_split_raw_source(
    std::vector<std::shared_ptr<const zephrin::block::RawSource>> segments) {
  if (segments.empty()) return std::unexpected(ImageError::unsupported("no segment files"));
  std::string first_path = segments.front()->path();
  const zephrin::block::BlockGeometry plain{512, std::nullopt, 0};
  std::vector<SplitSegment> joined;
  joined.reserve(segments.size());
  std::uint64_t total = 0;
  for (auto& source : segments) {
    // An empty segment would share its start with the next one and break the strict ascent. The
    // geometry must match because the joined source reports this same geometry for the whole.
    if (source->len() == 0 || source->geometry() != plain)
      return std::unexpected(
          ImageError::malformed(ImageFormat::SplitRaw, "empty segment or unsupported geometry"));
    auto next = kld::base::checked_add(total, source->len());
    if (!next) return std::unexpected(ImageError::integer_overflow());
    // The total before the addition is this segment's start. The length has to be read before the
    // move leaves source null.
    joined.push_back(SplitSegment{total, std::move(source)});
    total = *next;
  }
  return std::shared_ptr<SplitRawSource>(
      new SplitRawSource(std::move(first_path), std::move(joined), total));
}

}  // namespace zephrin::image
