/*
 * Serves a logical stream by mapping each logical offset to an extent and from there to a volume
 * offset on the source. The constructor builds the table of logical starts once; read_at searches
 * it and copies piece by piece, and read is read_at at the current position followed by an
 * advance. A failed read_at leaves the position alone, and read keeps only the message text of its
 * error. After construction position_ is the only member that changes.
 */
#include "zephrin/fs/extent_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "zephrin/block/read.h"

namespace zephrin::fs {

using zephrin::block::BlockError;

ExtentReader::ExtentReader(zephrin::block::SharedSource source,
                           std::shared_ptr<const std::vector<Extent>> extents, std::uint64_t length)
    : source_(std::move(source)), extents_(std::move(extents)), length_(length) {
  // Logical starts once, so each read finds its extent by binary search
  // instead of walking the whole list.
  starts_.reserve(extents_->size());
  std::uint64_t sum = 0;
  for (const Extent& e : *extents_) {
    starts_.push_back(sum);
    if (e.length > UINT64_MAX - sum) break;
    sum += e.length;
  }
}

FsResult<std::uint64_t> ExtentReader::read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) const {
  if (offset >= length_ || buf.empty()) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(buf.size(), length_ - offset);
  const std::vector<Extent>& list = *extents_;
  // The last extent whose logical start is at or before the offset.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  // Empty extents share a start with their successor, and the search lands on the last of equal
  // starts: lengths 0, 3, 0, 5 give starts 0, 0, 3, 3, and offset 3 leads to index 3.
  std::size_t index = static_cast<std::size_t>(it - starts_.begin());
  if (index == 0) {
    // Only an empty list has no start at or before an offset.
    return std::unexpected(
        FsError::malformed("extent list", fmt::format("no extent covers byte {}", offset)));
  }
  --index;
  std::uint64_t point = offset;
  std::uint64_t done = 0;
  while (done < count) {
    if (index >= list.size()) {
      return std::unexpected(
          FsError::malformed("extent list", fmt::format("no extent covers byte {}", point)));
    }
    // The running sum overflowed before this extent.
    if (index >= starts_.size()) return std::unexpected(FsError::integer_overflow());
    const Extent& e = list[index];
    const std::uint64_t start = starts_[index];
    const std::uint64_t within = point - start;
    // Steps over empty extents and past the end of the list's coverage. The next start is start +
    // e.length, which is not above point here, so the subtraction for within cannot wrap.
    if (within >= e.length) {
      ++index;
      continue;
    }
    const std::uint64_t piece = std::min(count - done, e.length - within);
    if (within > UINT64_MAX - e.offset) return std::unexpected(FsError::integer_overflow());
    const std::uint64_t volume_offset = e.offset + within;
    const std::uint64_t source_len = source_->len();
    // The overflow test comes first so that the sum compared with the source length cannot wrap.
    if (piece > UINT64_MAX - volume_offset || volume_offset + piece > source_len) {
      return std::unexpected(FsError(BlockError::out_of_bounds(volume_offset, piece, source_len)));
    }
    auto dst = buf.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(piece));
    if (auto r = zephrin::block::read_exact_into(*source_, volume_offset, dst); !r) {
      return std::unexpected(FsError(r.error()));
    }
    done += piece;
    point += piece;
    // The piece used up either this extent or the whole request, so moving on fits both cases.
    ++index;
  }
  return count;
}

StreamResult<std::uint64_t> ExtentReader::read(std::span<std::uint8_t> buf) {
  auto n = read_at(position_, buf);
  if (!n) return std::unexpected(StreamError::other(n.error().message()));
  position_ = *n > UINT64_MAX - position_ ? UINT64_MAX : position_ + *n;
  return *n;
}

StreamResult<std::uint64_t> ExtentReader::seek(SeekFrom target) {
  auto p = resolve_seek(target, position_, length_);
  if (!p) return p;
  position_ = *p;
  return *p;
}

std::unique_ptr<ExtentReader> new_extent_reader(zephrin::block::SharedSource source,
                                                std::vector<Extent> extents, std::uint64_t length) {
  return std::make_unique<ExtentReader>(
      std::move(source), std::make_shared<const std::vector<Extent>>(std::move(extents)), length);
}

}  // namespace zephrin::fs
