/*
 * Reads a byte range from a block source and keeps going over I/O errors by retrying in ever
 * smaller aligned pieces. A failed attempt splits the range and calls itself one level deeper;
 * what still fails at the last level is zeroed and added to the caller's list of unreadable
 * ranges. The list is also the feedback between levels: its growth over a piece tells the level
 * above whether that piece was wholly dead. The remaining functions sort, sum and intersect such
 * lists.
 */
#include "zephrin/carve/chunk_reader.h"

#include <algorithm>

#include "base/checked.h"
#include "base/diag.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using zephrin::block::BlockError;
using zephrin::block::MAX_READ_BYTES;

constexpr const char* LOG_TARGET = "zephrin::carve";

enum class Filled { Full, Io };

struct FillResult {
  Filled how = Filled::Full;
  std::uint64_t count = 0;
  std::optional<BlockError> io;
};

// Plain reads until the buffer is full, the source answers 0, or it fails.
CarveResult<FillResult> fill(const zephrin::block::BlockSource& source, std::uint64_t offset,
                             std::span<std::uint8_t> buf) {
  // `done` counts the bytes placed so far and is returned with an I/O error too, so
  // read_chunk_once can report how far it came. Errors of other kinds leave as CarveError and lose
  // the count.
  std::uint64_t done = 0;
  while (done < buf.size()) {
    const std::uint64_t want = std::min<std::uint64_t>(buf.size() - done, MAX_READ_BYTES);
    auto r = source.read_at(offset + done, buf.subspan(done, want));
    if (!r) {
      if (r.error().kind() == BlockError::Kind::Io) return FillResult{Filled::Io, done, r.error()};
      return std::unexpected(CarveError::block(r.error()));
    }
    if (*r == 0) break;
    // Clamped to what was asked for, so an answer larger than the piece can't push `done` past the
    // buffer.
    done += std::min<std::uint64_t>(*r, want);
  }
  return FillResult{Filled::Full, done, std::nullopt};
}

// How much the list grew since it had `size` ranges and the last one had
// `last_length` bytes (push_unreadable_range only appends or lengthens the
// last range).
std::uint64_t growth_since(const UnreadableList& list, std::size_t size,
                           std::uint64_t last_length) {
  std::uint64_t grown = 0;
  // A push may have lengthened the old last range instead of adding one: with {0, 4096} before and
  // {0, 8192} after, the size is unchanged but the growth is 4,096.
  if (size > 0 && size <= list.size()) grown = list[size - 1].length - last_length;
  for (std::size_t i = size; i < list.size(); ++i) grown = saturating_add(grown, list[i].length);
  return grown;
}

}  // namespace

void push_unreadable_range(UnreadableList& list, std::uint64_t offset, std::uint64_t length) {
  if (!list.empty()) {
    auto& last = list.back();
    if (saturating_add(last.offset, last.length) == offset) {
      last.length = saturating_add(last.length, length);
      return;
    }
  }
  list.push_back(UnreadableRange{offset, length});
}

void merge_unreadable_ranges(UnreadableList& list) {
  if (list.empty()) return;
  std::stable_sort(
      list.begin(), list.end(),
      [](const UnreadableRange& a, const UnreadableRange& b) { return a.offset < b.offset; });
  UnreadableList merged;
  merged.reserve(list.size());
  for (const auto& r : list) {
    if (!merged.empty()) {
      auto& prev = merged.back();
      const std::uint64_t prev_end = saturating_add(prev.offset, prev.length);
      // `<=` also joins ranges that merely touch: {50, 10} and {60, 1} become {50, 11}. Taking the
      // larger end keeps a range that lies inside the previous one from shortening it.
      if (r.offset <= prev_end) {
        const std::uint64_t end = std::max(prev_end, saturating_add(r.offset, r.length));
        prev.length = end - prev.offset;
        continue;
      }
    }
    merged.push_back(r);
  }
  list = std::move(merged);
}

std::uint64_t unreadable_total(const UnreadableList& list) {
  std::uint64_t total = 0;
  for (const auto& r : list) total = saturating_add(total, r.length);
  return total;
}

std::uint64_t unreadable_overlap(const UnreadableList& list, std::uint64_t offset,
                                 std::uint64_t end) {
  std::uint64_t total = 0;
  for (const auto& r : list) {
    // The intersection is [lo, hi); disjoint ranges give lo >= hi and are skipped, which also
    // keeps the subtraction from wrapping. Ranges that overlap each other are counted twice unless
    // the list was merged first.
    const std::uint64_t lo = std::max(offset, r.offset);
    const std::uint64_t hi = std::min(end, saturating_add(r.offset, r.length));
    if (lo < hi) total = saturating_add(total, hi - lo);
  }
  return total;
}

CarveResult<PlainRead> read_chunk_once(const zephrin::block::BlockSource& source,
                                       std::uint64_t offset, std::span<std::uint8_t> buf) {
  auto filled = fill(source, offset, buf);
  if (!filled) return std::unexpected(filled.error());
  return PlainRead{filled->count, filled->how == Filled::Io};
}

CarveResult<std::uint64_t> read_chunk_with_retry(const zephrin::block::BlockSource& source,
                                                 std::uint64_t offset, std::span<std::uint8_t> buf,
                                                 UnreadableList& unreadable, unsigned level) {
  const std::uint64_t n = buf.size();
  auto filled = fill(source, offset, buf);
  if (!filled) return std::unexpected(filled.error());
  // Full also covers the end of the source, where the count is below the buffer size.
  if (filled->how == Filled::Full) return filled->count;

  if (level == 0) {
    kld::base::diag_event(kld::base::Level::Warn, LOG_TARGET,
                          "read failed; retrying in smaller blocks",
                          {{"offset", offset}, {"length", n}, {"error", filled->io->message()}});
  } else if (kld::base::diag_enabled(kld::base::Level::Debug)) {
    kld::base::diag_event(kld::base::Level::Debug, LOG_TARGET, "unreadable piece",
                          {{"offset", offset}, {"length", n}, {"error", filled->io->message()}});
  }
  if (level >= 2) {
    // The whole piece is zeroed, including bytes the failed read may have placed before the error,
    // so that the data matches the range recorded as unreadable.
    std::fill(buf.begin(), buf.end(), std::uint8_t{0});
    push_unreadable_range(unreadable, offset, n);
    return n;
  }
  const std::uint64_t block = level == 0 ? RETRY_BLOCK_LEVEL0 : RETRY_BLOCK_LEVEL1;
  // Splitting would yield nothing smaller, so go one level down with the same range. The level
  // still rises, which ends the recursion.
  if (block >= n) return read_chunk_with_retry(source, offset, buf, unreadable, level + 1);

  std::uint64_t done = 0;
  unsigned dead_in_row = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    // Pieces end at multiples of `block` in source offsets, not in the buffer: at 300,000 with
    // 4,096-byte blocks the first piece is 3,104 bytes, and later ones are aligned.
    const std::uint64_t to_boundary = block - at % block;
    const std::uint64_t piece = std::min(n - done, to_boundary);
    // Taken before the nested call, since growth_since needs the list as it was before this piece.
    const std::size_t size_before = unreadable.size();
    const std::uint64_t last_before = unreadable.empty() ? 0 : unreadable.back().length;
    auto got = read_chunk_with_retry(source, at, buf.subspan(done, piece), unreadable, level + 1);
    if (!got) return std::unexpected(got.error());
    // A short count means the source ended within this piece, so later pieces are not tried.
    if (*got < piece) return done + *got;
    done += piece;
    // Growth by the full piece means that none of it was readable. A 64 KiB piece written off one
    // level down counts as well, because its remainder was pushed to the same list.
    if (growth_since(unreadable, size_before, last_before) >= piece) {
      ++dead_in_row;
    } else {
      dead_in_row = 0;
    }
    // The fourth dead piece in a row triggers this. `done < n` keeps a zero-length range off the
    // list when that piece was the last.
    if (dead_in_row > RETRY_WRITE_OFF_AFTER && done < n) {
      std::fill(buf.begin() + static_cast<std::ptrdiff_t>(done), buf.end(), std::uint8_t{0});
      push_unreadable_range(unreadable, offset + done, n - done);
      kld::base::diag_event(kld::base::Level::Warn, LOG_TARGET,
                            "unreadable region written off without further attempts",
                            {{"offset", offset + done}, {"length", n - done}});
      return n;
    }
  }
  return n;
}

}  // namespace zephrin::carve
