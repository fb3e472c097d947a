/*
 * Indexes which block ranges of a volume are claimed, and compares them with the block bitmaps and
 * with the byte runs of historical content. Claims are bounds-checked as they are added, must be
 * sorted by first block before the index is built, and are then searched through two derived
 * arrays: the running maximum of claim ends, and the merged, disjoint union. The running maximum
 * serves queries that need the claims themselves, while the union serves yes-or-no tests and block
 * counts, where overlapping claims must not count twice. Block ranges are half-open throughout,
 * and failures return an error in place of a partial result.
 */
#include "engine/ext/volume/ext_owner_index.h"

#include <algorithm>
#include <bit>

#include "base/checked.h"
#include "base/decimal.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

ExtError invalid(std::string_view reason) { return ExtError::provider(reason); }

// The first claim whose prefix-maximum end exceeds `block`: every claim before
// it ends at or before the block.
std::size_t first_reaching(const ExtOwnerIndex& index, std::uint64_t block) {
  // Claim ends alone need not rise, but their running maximum does, which is what the binary
  // search requires. Claims [0,100), [10,20), [120,130) give 100, 100, 130: block 50 yields
  // position 0 and block 100 yields position 2. A claim after the result may still end early, as
  // [10,20) does for block 50, so callers test each end themselves.
  return static_cast<std::size_t>(
      std::partition_point(index.prefix_max_end.begin(), index.prefix_max_end.end(),
                           [&](std::uint64_t e) { return e <= block; }) -
      index.prefix_max_end.begin());
}

bool in_union(const ExtOwnerIndex& index, std::uint64_t block) {
  // The intervals are disjoint and ascending, so the first one ending past the block is the sole
  // candidate. With [10,20), block 19 is inside and block 20 is not.
  auto it = std::partition_point(index.union_intervals.begin(), index.union_intervals.end(),
                                 [&](const BlockRange& r) { return r.end <= block; });
  return it != index.union_intervals.end() && it->start <= block;
}

std::optional<ExtAllocationState> bitmap_state(const ExtSuperblock& sb,
                                               const ExtBlockBitmaps& bitmaps,
                                               std::uint64_t block) {
  // The block must not lie below first_data_block, or this unsigned subtraction wraps;
  // build_historical_ranges checks that beforehand. With first block 1 and 8,192 blocks per group,
  // block 8,193 is bit 0 of group 1.
  const std::uint64_t rel = block - sb.first_data_block;
  const std::uint64_t group = rel / sb.blocks_per_group;
  // A group without a bitmap answers Unknown, so every path returns a value and the caller can
  // dereference the result.
  if (group >= bitmaps.size() || !bitmaps[group]) return ExtAllocationState::Unknown;
  return bitmap_bit(*bitmaps[group], rel - group * sb.blocks_per_group)
             ? ExtAllocationState::Allocated
             : ExtAllocationState::Free;
}

}  // namespace

std::string_view ext_owner_role_text(ExtOwnerRole r) {
  switch (r) {
    case ExtOwnerRole::FixedMetadata:
      return "FixedMetadata";
    case ExtOwnerRole::ResizeRoot:
      return "ResizeRoot";
    case ExtOwnerRole::JournalData:
      return "JournalData";
    case ExtOwnerRole::JournalNode:
      return "JournalNode";
    case ExtOwnerRole::FileData:
      return "FileData";
    case ExtOwnerRole::DirectoryData:
      return "DirectoryData";
    case ExtOwnerRole::MappingNode:
      return "MappingNode";
    case ExtOwnerRole::Preallocation:
      return "Preallocation";
  }
  return "FixedMetadata";
}

std::string_view ext_historical_range_state_text(ExtHistoricalRangeState s) {
  // The enumerator's value is the table index, so the order of the texts must follow the order of
  // the states.
  return EXT_HISTORICAL_RANGE_STATE_TEXTS[static_cast<std::size_t>(s)];
}

ExtResult<void> add_owner_claim(std::vector<ExtOwnerClaim>& claims, std::uint64_t block_count,
                                std::uint64_t first_data_block, std::uint64_t first,
                                std::uint64_t length, ExtOwnerRole role,
                                std::optional<std::uint32_t> inode) {
  // The cap is tested before the append, so a full list is left unchanged.
  if (claims.size() >= OWNER_CLAIMS_MAX)
    return std::unexpected(ExtError::provider_budget("owner claims"));
  const auto end = checked_add(first, length);
  // An empty claim is refused along with one outside the volume. First 10 with length 5 is stored
  // as [10,15).
  if (!end || *end > block_count || first < first_data_block || length == 0)
    return std::unexpected(invalid("owner claim bounds"));
  claims.push_back({role, inode, first, *end});
  return {};
}

ExtOwnerIndex build_owner_index(std::span<const ExtOwnerClaim> sorted_claims) {
  ExtOwnerIndex index;
  index.claims = sorted_claims;
  index.claim_count = static_cast<std::uint32_t>(sorted_claims.size());
  index.prefix_max_end.reserve(sorted_claims.size());
  std::uint64_t max_end = 0;
  for (const ExtOwnerClaim& c : sorted_claims) {
    max_end = std::max(max_end, c.end);
    index.prefix_max_end.push_back(max_end);
    // Because claims arrive sorted by first block, just the last interval can meet the new one.
    // Touching ranges merge too: [10,20) and [20,30) become [10,30). The maximum keeps a long
    // interval from shrinking when a shorter claim lies inside it.
    if (!index.union_intervals.empty() && index.union_intervals.back().end >= c.first) {
      index.union_intervals.back().end = std::max(index.union_intervals.back().end, c.end);
    } else {
      index.union_intervals.push_back({c.first, c.end});
    }
  }
  return index;
}

OwnersFromBlock::OwnersFromBlock(const ExtOwnerIndex& index, std::uint64_t first, std::uint64_t end)
    : index_(index), at_(first_reaching(index, first)), first_(first), end_(end) {}

// Returns the next claim that overlaps [first_, end_), or null when there are no more. Null
// repeats on later calls, because `at_` then stays at the end. `visited_` counts each claim
// examined, including those skipped and the one that ends the walk.
const ExtOwnerClaim* OwnersFromBlock::next() {
  while (at_ < index_.claims.size()) {
    const ExtOwnerClaim& c = index_.claims[at_];
    ++visited_;
    // Claims are sorted by first block, so once one starts at or past the end, no later one can
    // overlap.
    if (c.first >= end_) {
      at_ = index_.claims.size();
      return nullptr;
    }
    ++at_;
    // The starting position guarantees just that some claim up to there reaches `first_`; a
    // shorter one behind it may have ended already.
    if (c.end > first_) return &c;
  }
  return nullptr;
}

OwnersFromBlock owners_from_block(const ExtOwnerIndex& index, std::uint64_t first,
                                  std::uint64_t end) {
  return OwnersFromBlock(index, first, end);
}

// Counts claimed and allocated blocks group by group, clipping the union to each group. Groups
// without a bitmap add to the unknown count alone and leave the allocation totals untouched.
ExtResult<ExtOwnerIndexSummary> summarize_owner_index(
    const ExtOwnerIndex& index, const ExtSuperblock& sb,
    std::span<const ExtGroupDescriptor> descriptors, const ExtBlockBitmaps& bitmaps,
    std::uint32_t inode_pages_read, const StopCheck& stop) {
  ExtOwnerIndexSummary s;
  s.indexed_volume_blocks = sb.block_count - sb.first_data_block;
  s.owner_claims = index.claim_count;
  s.union_intervals = static_cast<std::uint32_t>(index.union_intervals.size());
  s.inode_pages_read = inode_pages_read;
  std::uint64_t allocated = 0, unclaimed = 0, claimed_free = 0, claimed_unknown = 0;
  const auto& intervals = index.union_intervals;
  for (std::uint32_t g = 0; g < descriptors.size(); ++g) {
    if (stop()) return std::unexpected(ExtError::stopped());
    const std::uint64_t gs = group_start_block(sb, g);
    // The last group may be shorter than blocks_per_group, so its end is cut at the volume's end.
    const std::uint64_t ge = std::min(sb.block_count, gs + sb.blocks_per_group);
    const std::uint64_t n = ge - gs;
    // The search restarts for each group because one interval can span several groups and must be
    // counted in each, clipped to its bounds.
    auto it = std::partition_point(intervals.begin(), intervals.end(),
                                   [&](const BlockRange& r) { return r.end <= gs; });
    const bool known = g < bitmaps.size() && bitmaps[g].has_value();
    if (!known) {
      ++s.unknown_bitmap_groups;
      for (; it != intervals.end() && it->start < ge; ++it)
        claimed_unknown += std::min(it->end, ge) - std::max(it->start, gs);
      continue;
    }
    ++s.known_bitmap_groups;
    const auto& bitmap = *bitmaps[g];
    // The in-use count comes from the descriptor, not the bitmap. The minimum keeps the
    // subtraction from wrapping when the descriptor reports more free blocks than the group holds;
    // the check after the loop then rejects that group.
    const std::uint64_t in_use = n - std::min<std::uint64_t>(n, descriptors[g].free_blocks);
    allocated += in_use;
    std::uint64_t claimed_allocated = 0;
    for (; it != intervals.end() && it->start < ge; ++it) {
      if (stop()) return std::unexpected(ExtError::stopped());
      const std::uint64_t o = std::max(it->start, gs) - gs;
      const std::uint64_t m = std::min(it->end, ge) - gs;
      // `o` and `m` are bit positions within the group. Bounding `m` by the bitmap's size keeps
      // the byte reads below inside it.
      if (m < o || m > std::uint64_t{bitmap.size()} * 8)
        return std::unexpected(invalid("bitmap popcount range"));
      std::uint64_t set = 0, i = o;
      // Single bits are counted up to a byte boundary, then whole bytes, then the remaining bits.
      // For bits 5 to 29 that is 3 bits, 2 bytes and 6 bits, or 11 work units.
      for (; i < m && i % 8 != 0; ++i, ++s.bitmap_count_work_units) set += bitmap_bit(bitmap, i);
      for (; i + 8 <= m; i += 8, ++s.bitmap_count_work_units)
        set += static_cast<unsigned>(std::popcount(bitmap[static_cast<std::size_t>(i / 8)]));
      for (; i < m; ++i, ++s.bitmap_count_work_units) set += bitmap_bit(bitmap, i);
      claimed_allocated += set;
      claimed_free += (m - o) - set;
    }
    // More claimed bits set than the descriptor has in use means descriptor and bitmap disagree,
    // and the subtraction below would wrap. With 8,192 blocks, 8,000 free and 150 claimed bits
    // set, 192 are in use and 42 are unclaimed.
    if (n < descriptors[g].free_blocks || in_use < claimed_allocated)
      return std::unexpected(invalid("owner union allocation count"));
    unclaimed += in_use - claimed_allocated;
  }
  if (stop()) return std::unexpected(ExtError::stopped());
  s.allocated_blocks = static_cast<std::uint32_t>(allocated);
  s.unclaimed_allocated_blocks = static_cast<std::uint32_t>(unclaimed);
  s.claimed_free_blocks = static_cast<std::uint32_t>(claimed_free);
  s.claimed_unknown_blocks = static_cast<std::uint32_t>(claimed_unknown);
  return s;
}

// Classifies each block of the runs by its present use and joins neighbours of equal state into
// ranges. The runs must cover logical bytes 0 to `expected_size` in order, without gap or overlap.
ExtResult<std::vector<ExtHistoricalRange>> build_historical_ranges(
    const ExtOwnerIndex& index, const ExtSuperblock& sb, std::span<const HistoricalRun> runs,
    std::uint64_t expected_size, const ExtBlockBitmaps& bitmaps, std::uint64_t view_base,
    bool census_complete, const StopCheck& stop) {
  const std::uint64_t bs = sb.block_size;
  const std::uint64_t volume_bytes = sb.block_count * bs;
  std::vector<ExtHistoricalRange> out;
  std::uint64_t p = 0;
  for (const HistoricalRun& run : runs) {
    if (stop()) return std::unexpected(ExtError::stopped());
    // `p` is the logical end of the runs so far. The lower bound on the volume offset is what
    // keeps bitmap_state's subtraction from wrapping.
    if (run.logical_offset != p || run.volume_offset < std::uint64_t{sb.first_data_block} * bs)
      return std::unexpected(invalid("historical range coverage"));
    const auto end = checked_add(run.volume_offset, run.length);
    if (run.length == 0 || run.volume_offset % bs != 0 || !end || *end > volume_bytes)
      return std::unexpected(invalid("historical range bounds"));
    // Rounds up so that a partial last block is classified too: 10,000 bytes in 4,096-byte blocks
    // make three, the last holding 1,808 bytes.
    const std::uint64_t blocks = (run.length + bs - 1) / bs;
    for (std::uint64_t k = 0; k < blocks; ++k) {
      // A single run can be very long, so the stop check is repeated every 256 blocks within it.
      if (k % 256 == 0 && stop()) return std::unexpected(ExtError::stopped());
      const std::uint64_t b = run.volume_offset / bs + k;
      ExtHistoricalRangeState state;
      // A claim settles the state before the bitmap is consulted, so a claimed block is a conflict
      // even where its bit is clear or its bitmap is absent.
      if (in_union(index, b)) {
        state = ExtHistoricalRangeState::CurrentAllocationConflict;
      } else {
        switch (*bitmap_state(sb, bitmaps, b)) {
          case ExtAllocationState::Allocated:
            state = ExtHistoricalRangeState::CurrentAllocationConflict;
            break;
          case ExtAllocationState::Free:
            // A clear bit counts as free just when the census is complete; otherwise a claim not
            // yet collected could still cover the block.
            state = census_complete ? ExtHistoricalRangeState::FreeUnverified
                                    : ExtHistoricalRangeState::Unknown;
            break;
          default:
            state = ExtHistoricalRangeState::Unknown;
            break;
        }
      }
      const std::uint64_t logical = p + k * bs;
      const std::uint64_t volume = run.volume_offset + k * bs;
      const std::uint64_t length = std::min(bs, run.length - k * bs);
      if (!out.empty()) {
        ExtHistoricalRange& last = out.back();
        // Joining needs the same state and continuity in both logical and volume offsets, since a
        // range carries one start for each. Two free blocks followed by an allocated one give
        // ranges of 8,192 and 4,096 bytes.
        if (last.state == state && last.logical_offset + last.length == logical &&
            last.volume_offset + last.length == volume) {
          last.length += length;
          continue;
        }
      }
      // Tested after the attempt to join, so a full list can still extend its last range.
      if (out.size() >= HISTORICAL_RANGES_MAX)
        return std::unexpected(ExtError::provider_budget("historical exact ranges"));
      const auto source = checked_add(volume, view_base);
      if (!source) return std::unexpected(invalid("historical source offset"));
      out.push_back({logical, volume, *source, length, state});
    }
    const auto next = checked_add(p, run.length);
    if (!next) return std::unexpected(invalid("historical logical length"));
    p = *next;
  }
  // Runs that stop short of the expected size, or pass it, are refused. An empty run list is
  // accepted for size 0 alone.
  if (p != expected_size) return std::unexpected(invalid("historical range EOF"));
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  return out;
}

// Turns the mapping's decimal texts back into numbers and passes them to build_historical_ranges,
// which checks order and bounds. A run that is not Initialized or has no volume offset fails the
// whole call, because it has no stored bytes to classify.
ExtResult<std::vector<ExtHistoricalRange>> build_mapping_historical_ranges(
    const ExtOwnerIndex& index, const ExtSuperblock& sb, const ExtInodeMapping& mapping,
    const ExtBlockBitmaps& bitmaps, std::uint64_t view_base, bool census_complete,
    const StopCheck& stop) {
  std::vector<HistoricalRun> runs;
  runs.reserve(mapping.runs.size());
  for (const MappingRun& r : mapping.runs) {
    if (r.kind != ExtRunKind::Initialized) return std::unexpected(invalid("historical run kind"));
    if (!r.volume_offset) return std::unexpected(invalid("historical range address"));
    const auto logical = kld::base::parse_u64_decimal(r.logical_offset);
    const auto volume = kld::base::parse_u64_decimal(*r.volume_offset);
    const auto length = kld::base::parse_u64_decimal(r.length);
    if (!logical || !volume || !length) return std::unexpected(invalid("internal offset"));
    runs.push_back({*logical, *volume, *length});
  }
  if (!mapping.logical_bytes) return std::unexpected(invalid("historical size absent"));
  const auto size = kld::base::parse_u64_decimal(*mapping.logical_bytes);
  if (!size) return std::unexpected(invalid("internal offset"));
  return build_historical_ranges(index, sb, runs, *size, bitmaps, view_base, census_complete, stop);
}

// Lists the byte ranges where runs meet current claims, one entry per run and claim. Overlapping
// claims are not merged, so the same bytes can appear once for each owner.
ExtResult<std::vector<ExtOwnerRange>> find_current_owner_overlaps(
    std::uint32_t block_size, const ExtOwnerIndex& index, std::span<const HistoricalRun> runs,
    std::uint64_t view_base, const StopCheck& stop) {
  const std::uint64_t bs = block_size;
  std::vector<ExtOwnerRange> out;
  for (const HistoricalRun& run : runs) {
    if (stop()) return std::unexpected(ExtError::stopped());
    const auto end = checked_add(run.volume_offset, run.length);
    if (!end) return std::unexpected(invalid("historical owner range overflow"));
    const std::uint64_t first = run.volume_offset / bs;
    // The end block is rounded up so that a partly covered block is searched. A run at byte 4,096
    // of length 5,000 ends at 9,096 and covers blocks [1,3) of 4,096 bytes.
    const std::uint64_t last = *end / bs + (*end % bs != 0 ? 1 : 0);
    for (std::size_t i = first_reaching(index, first); i < index.claims.size(); ++i) {
      if (stop()) return std::unexpected(ExtError::stopped());
      const ExtOwnerClaim& c = index.claims[i];
      if (c.first >= last) break;
      if (c.end <= first) continue;
      const auto claim_start = checked_mul(c.first, bs);
      const auto claim_end = checked_mul(c.end, bs);
      // A claim bound that overflows in bytes becomes the largest 64-bit value. For the start this
      // leaves no overlap and the claim is skipped; for the end the run's own end then decides.
      const std::uint64_t from =
          std::max(run.volume_offset, claim_start.value_or(~std::uint64_t{0}));
      const std::uint64_t to = std::min(*end, claim_end.value_or(~std::uint64_t{0}));
      if (from >= to) continue;
      if (out.size() >= OWNER_OVERLAPS_MAX)
        return std::unexpected(ExtError::provider_budget("historical owner overlaps"));
      const auto source = checked_add(from, view_base);
      if (!source) return std::unexpected(invalid("historical source offset"));
      // The logical offset keeps the run's logical-to-volume displacement.
      const std::uint64_t logical = from - run.volume_offset + run.logical_offset;
      // A run at logical 8,192 and volume 40,960 that meets a claim from byte 45,056 is reported
      // at logical 12,288.
      out.push_back({decimal_text(logical), decimal_text(from), decimal_text(*source),
                     decimal_text(to - from), c.inode, c.role});
    }
  }
  return out;
}

void write_json(JsonOut& o, const ExtOwnerIndexSummary& s) {
  o.raw("{\"indexed_volume_blocks\":").u64(s.indexed_volume_blocks);
  o.raw(",\"owner_claims\":").u64(s.owner_claims);
  o.raw(",\"union_intervals\":").u64(s.union_intervals);
  o.raw(",\"inode_pages_read\":").u64(s.inode_pages_read);
  o.raw(",\"known_bitmap_groups\":").u64(s.known_bitmap_groups);
  o.raw(",\"unknown_bitmap_groups\":").u64(s.unknown_bitmap_groups);
  o.raw(",\"allocated_blocks\":").u64(s.allocated_blocks);
  o.raw(",\"unclaimed_allocated_blocks\":").u64(s.unclaimed_allocated_blocks);
  o.raw(",\"claimed_free_blocks\":").u64(s.claimed_free_blocks);
  o.raw(",\"claimed_unknown_blocks\":").u64(s.claimed_unknown_blocks);
  o.raw(",\"bitmap_count_work_units\":").u64(s.bitmap_count_work_units);
  o.raw(",\"metadata_only\":").boolean(s.metadata_only);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtHistoricalRange& r) {
  o.raw("{");
  // The inner call writes the key and yields the writer, so the key is out before the value
  // follows.
  write_u64_text(o.raw("\"logical_offset\":"), r.logical_offset);
  write_u64_text(o.raw(",\"volume_offset\":"), r.volume_offset);
  write_u64_text(o.raw(",\"source_offset\":"), r.source_offset);
  write_u64_text(o.raw(",\"length\":"), r.length);
  o.raw(",\"state\":").string(ext_historical_range_state_text(r.state));
  o.raw("}");
}

void write_json(JsonOut& o, std::span<const ExtHistoricalRange> ranges) {
  o.raw("[");
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The comma goes before each element but the first, so an empty list becomes [].
    if (i != 0) o.raw(",");
    write_json(o, ranges[i]);
  }
  o.raw("]");
}

}  // namespace kld::engine::ext
