/*
 * Maps a file's logical bytes to volume runs using nothing but its 128-byte inode slot, through
 * either a depth-0 extent root or the twelve direct pointers. The slot is checked first, then
 * decoded into block-unit pieces, and each piece is checked against the volume, the reserved
 * ranges, the journal and earlier pieces before it becomes a byte-unit run. One failed check
 * refuses the whole mapping, so no partial result is returned. The overlap helpers rely on sorted
 * input and half-open ranges.
 */
#include "engine/ext/history/ext_historical_inline.h"

#include <algorithm>
#include <map>

#include "base/bytes.h"
#include "engine/ext/volume/ext_inode.h"

namespace kld::engine::ext {

namespace {

ExtError refusal(std::string_view reason) { return ExtError::historical(reason); }

// Does no bounds check; the caller's 128-byte minimum covers the fixed offsets, which end at byte
// 120.
std::uint32_t le32(std::span<const std::uint8_t> s, std::size_t at) {
  return kld::base::detail::load_le<std::uint32_t>(&s[at]);
}
std::uint16_t le16(std::span<const std::uint8_t> s, std::size_t at) {
  return kld::base::detail::load_le<std::uint16_t>(&s[at]);
}

// All three fields count blocks, whereas the runs built from them hold byte offsets and lengths.
struct Piece {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint64_t blocks = 0;
};

}  // namespace

// Both searches need sorted input, and the reserved ranges must also be disjoint. The sum first +
// n is not checked for wrap here, so callers do that beforehand.
bool aliases_fixed_or_journal(const JournalRing& ring, std::span<const BlockRange> reserved,
                              std::uint64_t first, std::uint64_t n) {
  const std::uint64_t end = first + n;
  const auto r = std::upper_bound(reserved.begin(), reserved.end(), first,
                                  [](std::uint64_t b, const BlockRange& x) { return b < x.end; });
  if (r != reserved.end() && r->start < end) return true;
  const auto j = std::lower_bound(ring.journal_blocks.begin(), ring.journal_blocks.end(), first);
  return j != ring.journal_blocks.end() && *j < end;
}

// Claims must be disjoint, so only the two neighbours of first matter. With a claim 100 to 110, a
// query 105 to 107 hits through the previous entry, while 110 to 112 does not, because ends are
// exclusive.
bool claims_overlap(const std::map<std::uint64_t, std::uint64_t>& claims, std::uint64_t first,
                    std::uint64_t end) {
  auto after = claims.lower_bound(first);
  if (after != claims.end() && after->first < end) return true;
  if (after == claims.begin()) return false;
  return std::prev(after)->second > first;
}

bool runs_overlap(std::span<const HistoricalRun> a, std::span<const HistoricalRun> b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x.length != 0 && y.length != 0 && x.volume_offset < y.volume_offset + y.length &&
          y.volume_offset < x.volume_offset + x.length)
        return true;
  return false;
}

bool blocks_in_runs(std::span<const std::uint64_t> blocks, std::span<const HistoricalRun> runs,
                    std::uint32_t block_size) {
  if (block_size == 0) return false;
  for (std::uint64_t b : blocks)
    for (const auto& r : runs) {
      // Compares whole blocks through physical_blocks, so the unused tail of a file's last block
      // still counts as part of the run.
      const std::uint64_t first = r.volume_offset / block_size;
      if (first <= b && b < first + r.physical_blocks) return true;
    }
  return false;
}

ExtResult<HistoricalMapping> map_historical_inline(const ExtSuperblock& sb, const JournalRing& ring,
                                                   std::span<const BlockRange> reserved,
                                                   std::span<const std::uint8_t> slot,
                                                   std::uint64_t size, const StopCheck& stop) {
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  if (slot.size() < 128 || sb.block_size == 0)
    return std::unexpected(refusal("historical file slot geometry"));
  const std::uint32_t flags = le32(slot, 32);
  // The fields at 116 and 118 are the high halves of the block count and the xattr block; they
  // must be zero because the count check below reads only the low 32 bits.
  if ((flags != 0 && flags != INODE_FLAG_EXTENTS) || le32(slot, 104) != 0 || le16(slot, 118) != 0 ||
      le16(slot, 116) != 0)
    return std::unexpected(
        refusal("file flags, external xattr or block accounting outside inline scope"));
  if (size == 0) return std::unexpected(refusal("empty historical size; no initialized mapping"));
  const std::uint64_t bs = sb.block_size;
  // Rounds up without computing size + bs - 1, which could wrap.
  const std::uint64_t blocks = size / bs + (size % bs != 0 ? 1 : 0);
  if (blocks > HISTORICAL_FILE_BLOCKS_MAX)
    return std::unexpected(refusal("historical inline block scope"));
  // i_blocks counts 512-byte sectors: size 5000 with 4096-byte blocks needs 2 blocks, so the field
  // must be 16. Any hole or extra metadata block breaks the equality.
  if (std::uint64_t{le32(slot, 28)} * 512 != blocks * bs)
    return std::unexpected(refusal("historical i_blocks does not equal rounded initialized EOF"));

  HistoricalMapping out;
  std::vector<Piece> pieces;
  if (flags == INODE_FLAG_EXTENTS) {
    out.method = ExtMappingMethod::ExtentTree;
    if ((sb.incompat & INCOMPAT_EXTENTS) == 0 || le16(slot, 40) != 0xF30A || le16(slot, 46) != 0)
      return std::unexpected(refusal("historical external or invalid extent root"));
    const std::uint16_t entries = le16(slot, 42);
    if (entries < 1 || entries > 4 || le16(slot, 44) != 4)
      return std::unexpected(refusal("historical inline extent root count"));
    std::uint64_t e = 0;
    for (std::uint16_t j = 0; j < entries; ++j) {
      const std::size_t at = 52 + 12 * std::size_t{j};
      const std::uint64_t key = le32(slot, at);
      const std::uint64_t length = le16(slot, at + 4);
      // Requiring key to equal the running end rules out gaps, overlaps and disorder. Lengths
      // above 32768 encode unwritten extents; 32768 itself is still an initialized one.
      if (key != e || length < 1 || length > 32'768 || e + length > blocks)
        return std::unexpected(refusal("historical extent gap, unwritten or beyond EOF"));
      pieces.push_back({e, std::uint64_t{le16(slot, at + 6)} << 32 | le32(slot, at + 8), length});
      e += length;
    }
    if (e != blocks) return std::unexpected(refusal("historical extent incomplete coverage"));
  } else {
    out.method = ExtMappingMethod::LegacyBlockMap;
    // The three words after the direct pointers are the single, double and triple indirect roots.
    if (blocks > 12 || le32(slot, 40 + 48) != 0 || le32(slot, 40 + 52) != 0 ||
        le32(slot, 40 + 56) != 0)
      return std::unexpected(refusal("historical indirect mapping outside inline scope"));
    for (std::uint64_t j = 0; j < blocks; ++j)
      pieces.push_back({j, le32(slot, 40 + 4 * static_cast<std::size_t>(j)), 1});
    for (std::uint64_t j = blocks; j < 12; ++j)
      if (le32(slot, 40 + 4 * static_cast<std::size_t>(j)) != 0)
        return std::unexpected(refusal("historical direct pointer beyond EOF"));
  }

  std::map<std::uint64_t, std::uint64_t> claimed;
  for (const Piece& p : pieces) {
    if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
    const std::uint64_t end = p.physical + p.blocks;
    // The first test catches wraparound and must precede the alias check, which adds the same
    // values unguarded. Refusing block 0 also rejects holes among the direct pointers.
    if (end < p.physical || p.physical == 0 || p.physical < sb.first_data_block ||
        end > sb.block_count)
      return std::unexpected(refusal("historical physical range outside volume"));
    if (aliases_fixed_or_journal(ring, reserved, p.physical, p.blocks) ||
        claims_overlap(claimed, p.physical, end))
      return std::unexpected(refusal("historical mapping aliases fixed, journal or another run"));
    claimed.emplace(p.physical, end);
    HistoricalRun run;
    run.logical_offset = p.logical * bs;
    run.volume_offset = p.physical * bs;
    // Only the last piece can be clipped: for size 5000 and 4096-byte blocks, the second one gets
    // 904 bytes but still one physical block.
    run.length = std::min(size - run.logical_offset, p.blocks * bs);
    run.physical_blocks = static_cast<std::uint32_t>(p.blocks);
    // Joins pieces adjacent both logically and physically, so direct blocks 50 and 51 in that
    // example become one run of 5000 bytes and 2 blocks.
    if (!out.runs.empty()) {
      HistoricalRun& last = out.runs.back();
      if (last.logical_offset + last.length == run.logical_offset &&
          last.volume_offset + last.length == run.volume_offset) {
        last.length += run.length;
        last.physical_blocks += run.physical_blocks;
        continue;
      }
    }
    out.runs.push_back(run);
  }
  return out;
}

}  // namespace kld::engine::ext
