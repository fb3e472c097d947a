// The retrying chunk reader: unreadable sectors come back as zeros and are
// recorded, so a failing area never ends a search.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/carve/carve_error.h"

namespace zephrin::carve {

struct UnreadableRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const UnreadableRange&) const = default;
};

using UnreadableList = std::vector<UnreadableRange>;

// Block sizes of the retry levels and the number of wholly unreadable pieces
// in a row after which the rest of a range is written off.
inline constexpr std::uint64_t RETRY_BLOCK_LEVEL0 = 65'536;
inline constexpr std::uint64_t RETRY_BLOCK_LEVEL1 = 4'096;
inline constexpr unsigned RETRY_WRITE_OFF_AFTER = 3;

// Appends the range, or lengthens the last one when it ends exactly at
// `offset` (saturating).
void push_unreadable_range(UnreadableList& list, std::uint64_t offset, std::uint64_t length);

// Sorts by offset and merges ranges that start at or before the end of the
// previous merged range.
void merge_unreadable_ranges(UnreadableList& list);

// The sum of the lengths, saturating.
std::uint64_t unreadable_total(const UnreadableList& list);

// Bytes that the ranges share with [offset, end), saturating.
std::uint64_t unreadable_overlap(const UnreadableList& list, std::uint64_t offset,
                                 std::uint64_t end);

// One attempt without retries: reads until `buf` is full or the source ends.
// `io_failed` says an I/O error stopped it after `count` bytes; other block
// errors end the call. The header search reads healthy sources this way in
// parallel and goes back to read_chunk_with_retry at the first I/O error.
struct PlainRead {
  std::uint64_t count = 0;
  bool io_failed = false;
};
CarveResult<PlainRead> read_chunk_once(const zephrin::block::BlockSource& source,
                                       std::uint64_t offset, std::span<std::uint8_t> buf);

// Fills `buf` from `offset`: the count placed (less than the buffer only when
// the source ended). Source reads go in pieces of at most MAX_READ_BYTES. An
// I/O error is retried in 64 KiB, then 4 KiB pieces; what stays unreadable is
// zero-filled and appended to `unreadable`. Other block errors end the call.
CarveResult<std::uint64_t> read_chunk_with_retry(const zephrin::block::BlockSource& source,
                                                 std::uint64_t offset, std::span<std::uint8_t> buf,
                                                 UnreadableList& unreadable, unsigned level);

}  // namespace zephrin::carve
