/*
 * Turns read_at, which may answer with fewer bytes than asked, into reads that deliver the whole
 * range or an error. The public functions check the range against the source's length and then
 * share one fill loop. Those that return a vector do so before allocating it.
 */
#include "zephrin/block/read.h"

#include <algorithm>

#include "base/checked.h"

namespace zephrin::block {

namespace {

// Fill loop shared by the exact reads; the range has been checked.
BlockResult<void> fill(const BlockSource& source, std::uint64_t offset,
                       std::span<std::uint8_t> buf) {
  // Counts the bytes received so far, so after a short answer the next read starts where that one
  // stopped. A 40 MiB buffer takes at least three reads: 16, 16 and 8 MiB.
  std::uint64_t pos = 0;
  const std::uint64_t n = buf.size();
  while (pos < n) {
    auto at = kld::base::checked_add(offset, pos);
    if (!at) return std::unexpected(BlockError::integer_overflow());
    const std::uint64_t want = std::min<std::uint64_t>(n - pos, MAX_READ_BYTES);
    auto got = source.read_at(*at, buf.subspan(pos, want));
    if (!got) return std::unexpected(got.error());
    // No progress was made, and without this exit the loop would never end.
    if (*got == 0) return std::unexpected(BlockError::short_read(n, pos));
    // The clamp keeps a source that reports more than was asked from making the loop skip bytes it
    // never filled.
    pos += std::min<std::uint64_t>(*got, want);
  }
  return {};
}

// The range may end exactly at len: with len 100, offset 90 passes with n 10 and fails with n 11.
// An overflowing sum counts as out of bounds.
BlockResult<void> check_bounds(std::uint64_t offset, std::uint64_t n, std::uint64_t len) {
  auto end = kld::base::checked_add(offset, n);
  if (!end || *end > len) return std::unexpected(BlockError::out_of_bounds(offset, n, len));
  return {};
}

}  // namespace

// If a later piece fails, the earlier ones are already in buf, so its contents must not be used
// after an error.
BlockResult<void> read_exact_into(const BlockSource& source, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) {
  if (auto ok = check_bounds(offset, buf.size(), source.len()); !ok) return ok;
  return fill(source, offset, buf);
}

BlockResult<std::vector<std::uint8_t>> read_exact_at(const BlockSource& source,
                                                     std::uint64_t offset, std::uint64_t length) {
  // Runs before the allocation, so an oversized length is refused without reserving memory for it.
  if (auto ok = check_read_request(offset, length, source.len()); !ok)
    return std::unexpected(ok.error());
  std::vector<std::uint8_t> buf(length);
  if (auto ok = fill(source, offset, buf); !ok) return std::unexpected(ok.error());
  return buf;
}

BlockResult<std::vector<std::uint8_t>> read_vec_at(const BlockSource& source, std::uint64_t offset,
                                                   std::uint64_t n) {
  if (auto ok = check_read_request(offset, n, source.len()); !ok)
    return std::unexpected(ok.error());
  std::vector<std::uint8_t> buf(n);
  if (!check_bounds(offset, n, source.len()))
    return std::unexpected(BlockError::out_of_bounds(offset, n, source.len()));
  if (auto ok = fill(source, offset, buf); !ok) return std::unexpected(ok.error());
  return buf;
}

BlockResult<void> copy_range_chunked(const BlockSource& source, std::uint64_t offset,
                                     std::span<std::uint8_t> buf) {
  if (auto ok = check_bounds(offset, buf.size(), source.len()); !ok) return ok;
  return fill(source, offset, buf);
}

}  // namespace zephrin::block
