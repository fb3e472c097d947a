// Exact reads: the only way parsers fetch bytes from a source.
#pragma once

#include <vector>

#include "zephrin/block/block_source.h"

namespace zephrin::block {

// Exactly buf.size() bytes at offset, fetched in pieces of at most 16 MiB.
// A source that answers 0 bytes midway gives ShortRead(n, received).
BlockResult<void> read_exact_into(const BlockSource& source, std::uint64_t offset,
                                  std::span<std::uint8_t> buf);

// Exactly length bytes (at most 16 MiB) at offset in a new buffer.
BlockResult<std::vector<std::uint8_t>> read_exact_at(const BlockSource& source,
                                                     std::uint64_t offset, std::uint64_t length);

// The bounded metadata read of the image openers: like read_exact_at, and it
// asks the source's length again after allocating, so a source that shrank
// in between is refused before any read.
BlockResult<std::vector<std::uint8_t>> read_vec_at(const BlockSource& source, std::uint64_t offset,
                                                   std::uint64_t n);

// Fills a buffer of any size, each source read at most 16 MiB.
BlockResult<void> copy_range_chunked(const BlockSource& source, std::uint64_t offset,
                                     std::span<std::uint8_t> buf);

}  // namespace zephrin::block
