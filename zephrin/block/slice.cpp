/*
 * Presents a window of another source as a source whose offsets start at 0. new_slice_source
 * checks once that the window fits the inner length. After that, read_at checks each request
 * against the window and forwards it with the window's start added.
 */
#include "zephrin/block/slice.h"

#include <fmt/format.h>

#include "base/checked.h"

namespace zephrin::block {

// The geometry is read through inner_, because the parameter has already been moved from.
SliceSource::SliceSource(SharedSource inner, std::uint64_t offset, std::uint64_t length)
    : inner_(std::move(inner)),
      id_(kld::base::uuid_v4()),
      offset_(offset),
      length_(length),
      geometry_(inner_->geometry()) {}

std::string SliceSource::description() const {
  return fmt::format("{} [{}+{}]", inner_->description(), offset_, length_);
}

BlockResult<std::uint64_t> SliceSource::read_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buf) const {
  // Tested against the window's length, not the inner one, so a read cannot reach inner bytes
  // beyond the slice.
  if (auto ok = check_read_request(offset, buf.size(), length_); !ok)
    return std::unexpected(ok.error());
  // In a slice that starts at 1000, offset 20 becomes inner offset 1020.
  auto inner_offset = kld::base::checked_add(offset_, offset);
  if (!inner_offset) return std::unexpected(BlockError::integer_overflow());
  return inner_->read_at(*inner_offset, buf);
}

BlockResult<std::shared_ptr<SliceSource>> new_slice_source(SharedSource inner,
                                                           std::uint64_t offset,
                                                           std::uint64_t length) {
  auto end = kld::base::checked_add(offset, length);
  if (!end) return std::unexpected(BlockError::integer_overflow());
  // A window may end exactly at the inner end, and one of length 0 is accepted too.
  if (*end > inner->len())
    return std::unexpected(BlockError::out_of_bounds(offset, length, inner->len()));
  return std::make_shared<SliceSource>(std::move(inner), offset, length);
}

}  // namespace zephrin::block
