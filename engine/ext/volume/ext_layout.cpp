/*
 * Turns an inode's block mapping into checked runs and a JSON report. A caller prepares a
 * LayoutWalk, runs walk_extent_node or walk_legacy_block_map over the inode's mapping area, then
 * calls settle_inode_layout or finish_inode_mapping. The walkers feed add_mapping_run in ascending
 * logical order, while the walk collects raw runs, claimed physical ranges, mapping nodes, bitmaps
 * and budget counters. Settling converts the raw runs to byte ranges, fills gaps with holes and
 * separates what lies past the end of the file. An error ends the walk, since its shared state may
 * by then be partly updated.
 */
#include "engine/ext/volume/ext_layout.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/decimal.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

ExtError invalid(std::string_view reason) { return ExtError::layout(reason); }
ExtError budget(std::string_view what) { return ExtError::layout_budget(what); }

// Counts one visited pointer or extent entry; the stop check every 256.
ExtResult<void> count_entry(LayoutWalk& w) {
  // The count before this entry drives the stop check, so it runs on entries 1, 257, 513 and so
  // on. An entry that brings the total exactly to the limit is still accepted.
  const std::uint64_t before = w.mapping_entries++;
  if (w.mapping_entries > WALK_MAPPING_ENTRIES) return std::unexpected(budget("mapping entries"));
  if (before % 256 == 0 && w.stop()) return std::unexpected(ExtError::stopped());
  return {};
}

void account(BlockAccounting& a, const BlockAccounting& b) {
  a.allocated_blocks += b.allocated_blocks;
  a.free_blocks += b.free_blocks;
  a.unknown_blocks += b.unknown_blocks;
}

}  // namespace

std::string_view ext_run_kind_text(ExtRunKind k) {
  switch (k) {
    case ExtRunKind::Initialized:
      return "Initialized";
    case ExtRunKind::Unwritten:
      return "Unwritten";
    case ExtRunKind::Hole:
      return "Hole";
  }
  return "Hole";
}

// This and the two functions below index a text array by the enumerator's value, so arrays and
// enumerators must keep the same order.
std::string_view ext_provenance_status_text(ExtProvenanceStatus s) {
  return EXT_PROVENANCE_STATUS_TEXTS[static_cast<std::size_t>(s)];
}

std::string_view ext_mapping_provenance_text(ExtMappingProvenance p) {
  return EXT_MAPPING_PROVENANCE_TEXTS[static_cast<std::size_t>(p)];
}

std::string_view ext_mapping_method_text(ExtMappingMethod m) {
  return EXT_MAPPING_METHOD_TEXTS[static_cast<std::size_t>(m)];
}

LayoutWalk::LayoutWalk(const zephrin::block::BlockSource& volume_, const ExtSuperblock& sb_,
                       const ExtGroupSet& groups_, const StopCheck& stop_, std::uint64_t view_base_)
    : volume(volume_), sb(sb_), groups(groups_), stop(stop_), view_base(view_base_) {}

// Looks up one block in its group's allocation bitmap, fetching that bitmap on first use and
// keeping it in the walk. The bitmap comes from the census when there is one and otherwise from
// the volume. A group without a usable bitmap gives Unknown, not an error.
ExtResult<ExtAllocationState> ext_block_state(LayoutWalk& w, std::uint64_t block) {
  const ExtSuperblock& sb = w.sb;
  if (block < sb.first_data_block || block >= sb.block_count)
    return std::unexpected(invalid("physical block range outside volume"));
  const auto group =
      static_cast<std::uint32_t>((block - sb.first_data_block) / sb.blocks_per_group);
  // The entries are kept sorted by group, so a binary search finds either the entry or the place
  // to insert it.
  auto it = std::lower_bound(w.bitmaps.begin(), w.bitmaps.end(), group,
                             [](const auto& entry, std::uint32_t g) { return entry.first < g; });
  if (it == w.bitmaps.end() || it->first != group) {
    // The budget counts distinct groups, so further blocks in a known group cost nothing.
    if (w.bitmaps.size() >= WALK_BITMAP_GROUPS) return std::unexpected(budget("allocation groups"));
    std::optional<std::span<const std::uint8_t>> bitmap;
    if (w.census) {
      if (group >= w.census->size())
        return std::unexpected(invalid("census allocation group absent"));
      if ((*w.census)[group]) bitmap = std::span<const std::uint8_t>(*(*w.census)[group]);
    } else {
      if (group >= w.groups.descriptors.size())
        return std::unexpected(invalid("physical block range outside volume"));
      auto read = check_reserved_blocks_allocated(w.volume, sb, group, w.groups.descriptors[group],
                                                  w.groups.reserved, w.stop);
      if (!read) return std::unexpected(read.error());
      if (*read) {
        // The span refers to bytes owned by read_bitmaps, so the bitmap must be stored there
        // before the span is taken and must stay there while the walk uses it.
        w.read_bitmaps.push_back(std::move(**read));
        bitmap = std::span<const std::uint8_t>(w.read_bitmaps.back());
      }
    }
    // A group without a bitmap is recorded too. It is then not looked up again, and
    // finish_inode_mapping can count it as unknown.
    it = w.bitmaps.emplace(it, group, bitmap);
  }
  if (!it->second) return ExtAllocationState::Unknown;
  // Bits are numbered from the start of the group: with first data block 1 and 8,192 blocks per
  // group, block 8,200 is in group 1 at bit 7.
  const std::uint64_t bit =
      block - sb.first_data_block - std::uint64_t{group} * sb.blocks_per_group;
  return bitmap_bit(*it->second, bit) ? ExtAllocationState::Allocated : ExtAllocationState::Free;
}

// Reserves the half-open range [first, first + count) for this inode. Data runs and mapping nodes
// share one set of claims, so a block cannot serve as both, and a node that points back to an
// ancestor is refused instead of being followed in a circle.
ExtResult<void> claim_physical_range(LayoutWalk& w, std::uint64_t first, std::uint64_t count) {
  const ExtSuperblock& sb = w.sb;
  const auto end = checked_add(first, count);
  if (first < sb.first_data_block || !end || *end > sb.block_count)
    return std::unexpected(invalid("physical block range outside volume"));
  // Block 0 gets past the range check when the first data block is 0, so it needs a test of its
  // own.
  if (first == 0) return std::unexpected(invalid("zero physical block address"));
  const auto& reserved = w.groups.reserved;
  // Skips the reserved ranges that end at or before first; the search relies on their being
  // sorted. With [100, 110) reserved, a claim starting at 110 passes and one starting at 105 is
  // refused.
  auto r = std::partition_point(reserved.begin(), reserved.end(),
                                [&](const BlockRange& x) { return x.end <= first; });
  if (r != reserved.end() && r->start < *end)
    return std::unexpected(invalid("overlap with reserved filesystem metadata"));
  // Accepted claims do not overlap each other, so only the two neighbours of the new range can
  // collide with it. After a claim of [50, 60), block 59 fails against the previous neighbour and
  // block 60 is free to take.
  auto next = w.claims.lower_bound(first);
  if (next != w.claims.begin()) {
    auto prev = std::prev(next);
    if (prev->second > first)
      return std::unexpected(invalid("duplicate, cyclic or overlapping physical mapping"));
  }
  if (next != w.claims.end() && next->first < *end)
    return std::unexpected(invalid("duplicate, cyclic or overlapping physical mapping"));
  w.claims.emplace(first, *end);
  return {};
}

// Accepts the next data run in logical order, checks it against the limits and the physical
// claims, and either extends the previous run or appends a new one.
ExtResult<void> add_mapping_run(LayoutWalk& w, std::uint64_t logical, std::uint64_t physical,
                                std::uint64_t count, bool unwritten) {
  const auto end = checked_add(logical, count);
  if (!end || *end > WALK_LOGICAL_END)
    return std::unexpected(invalid("logical block range overflow"));
  // Unwritten blocks may lie past the end of the file, and settling reports them separately.
  // Initialized ones may do so only in a historical walk.
  if (!unwritten && *end > w.logical_blocks && !w.historical)
    return std::unexpected(invalid("initialized mapping beyond logical EOF"));
  // The comparison with the last run is enough, because runs arrive in ascending order. Equality
  // means the runs touch, which is allowed.
  if (!w.raw_runs.empty() && logical < w.raw_runs.back().logical + w.raw_runs.back().count)
    return std::unexpected(invalid("unsorted or overlapping logical mappings"));
  if (w.mapped_blocks + count > WALK_MAPPED_BLOCKS) return std::unexpected(budget("mapped blocks"));
  if (auto c = claim_physical_range(w, physical, count); !c) return c;
  w.mapped_blocks += count;
  if (!w.raw_runs.empty()) {
    RawRun& last = w.raw_runs.back();
    // Joins runs that continue both logically and physically and have the same written state:
    // blocks 0 to 3 at 100 followed by block 4 at 104 become one run of 5. Legacy maps deliver
    // single blocks, so without this each block would use up a run of the budget.
    if (last.logical + last.count == logical && last.physical + last.count == physical &&
        last.unwritten == unwritten) {
      last.count += count;
      return {};
    }
  }
  if (w.raw_runs.size() >= WALK_RAW_RUNS) return std::unexpected(budget("mapping runs"));
  w.raw_runs.push_back({logical, physical, count, unwritten});
  return {};
}

// Reads one external mapping block, an extent node or a legacy pointer block, after proving that
// it may be used. Its entry in nodes also counts as one allocated block when settling compares the
// total with i_blocks.
ExtResult<std::vector<std::uint8_t>> read_mapping_node(LayoutWalk& w, std::uint64_t block,
                                                       std::uint16_t depth, bool extent_node) {
  if (w.stop()) return std::unexpected(ExtError::stopped());
  // A free inode's mapping blocks may have been reused since, so only the inline part of its
  // mapping can be followed.
  if (!w.live)
    return std::unexpected(invalid("external mapping nodes of a free inode are not trusted"));
  if (w.nodes.size() >= WALK_MAPPING_NODES)
    return std::unexpected(budget("external mapping nodes"));
  // Claimed before it is read, so a block already in use by this mapping is refused without any
  // further reading.
  if (auto c = claim_physical_range(w, block, 1); !c) return std::unexpected(c.error());
  auto state = ext_block_state(w, block);
  if (!state) return std::unexpected(state.error());
  // Unknown is refused along with Free: the content is used only when the bitmap confirms the
  // block.
  if (*state != ExtAllocationState::Allocated)
    return std::unexpected(invalid("external mapping node is free or allocation unknown"));
  auto offset = ext_block_offset(w.sb, block);
  if (!offset) return std::unexpected(offset.error());
  auto bytes = read_ext_metadata(w.volume, *offset, w.sb.block_size, w.stop);
  if (!bytes) return std::unexpected(bytes.error());
  MappingNode node;
  node.volume_offset = decimal_text(*offset);
  node.source_offset = decimal_text(*offset + w.view_base);
  node.depth = depth;
  // Only extent nodes carry a checksum here; legacy pointer blocks keep the node's default
  // checksum state.
  if (extent_node && w.sb.metadata_csum()) {
    kld::base::ByteReader rd(*bytes);
    const std::uint64_t max = rd.le16(4);
    const std::uint64_t bs = w.sb.block_size;
    // The capacity fixes where the checksum lies. For 4,096-byte blocks it is 4,084 / 12 = 340
    // entries, so the CRC covers 12 + 340 * 12 = 4,092 bytes and the last 4 hold the stored value.
    if (!rd.ok() || max != (bs - 12) / 12 || bs < 12 * max + 16)
      return std::unexpected(invalid("external extent node capacity"));
    const std::size_t covered = static_cast<std::size_t>(12 + 12 * max);
    const std::uint32_t crc =
        ext_crc32c(std::span<const std::uint8_t>(*bytes).first(covered), w.inode_checksum_seed);
    if (crc != rd.le32(covered) || !rd.ok()) return std::unexpected(invalid("extent node CRC32C"));
    node.checksum = ExtChecksumState::Verified;
  }
  w.nodes.push_back(std::move(node));
  return bytes;
}

// Walks one extent node and, below an index node, its children. The keys must lie in [lo, hi), the
// logical interval the parent grants. The result tells the parent whether the node had entries and
// what its first key was.
ExtResult<ExtentNodeResult> walk_extent_node(LayoutWalk& w, std::span<const std::uint8_t> node,
                                             bool root, std::uint16_t depth, std::uint64_t lo,
                                             std::uint64_t hi) {
  if (w.stop()) return std::unexpected(ExtError::stopped());
  kld::base::ByteReader rd(node);
  // The depth in the header must equal the one the caller expects, which falls by one per level,
  // so the recursion ends at the leaves.
  if (node.size() < 12 || rd.le16(0) != 0xF30A || depth > WALK_EXTENT_DEPTH ||
      rd.le16(6) != depth) {
    (void)rd.ok();
    return std::unexpected(invalid("extent header/depth"));
  }
  const std::uint64_t entries = rd.le16(2), max = rd.le16(4);
  // The capacity must match the node's size exactly, 4 for a 60-byte root, which also keeps the
  // entry reads below inside the node. An empty node is valid only as a root at depth zero, the
  // form of a file with no extents.
  if (max < entries || max != (node.size() - 12) / 12 || (entries == 0 && !(root && depth == 0))) {
    (void)rd.ok();
    return std::unexpected(invalid("extent entry count/capacity"));
  }
  ExtentNodeResult result{entries > 0, entries > 0 ? rd.le32(12) : 0};
  std::uint64_t prev = 0;
  for (std::uint64_t m = 0; m < entries; ++m) {
    if (auto c = count_entry(w); !c) {
      (void)rd.ok();
      return std::unexpected(c.error());
    }
    const std::size_t at = static_cast<std::size_t>(12 + 12 * m);
    const std::uint64_t key = rd.le32(at);
    // Keys must rise strictly. The first entry has no predecessor, so it is compared with the
    // interval alone.
    if (key < lo || key >= hi || (m > 0 && key <= prev)) {
      (void)rd.ok();
      return std::unexpected(invalid("extent keys unsorted or outside parent interval"));
    }
    // An entry's interval ends at the next sibling's key, or at the parent's limit for the last
    // entry. A child or an extent must stay inside it.
    const std::uint64_t next = m + 1 < entries ? rd.le32(at + 12) : hi;
    if (key >= next || next > hi) {
      (void)rd.ok();
      return std::unexpected(invalid("extent sibling key interval"));
    }
    if (depth > 0) {
      // The child's block number has 48 bits, with the low 32 at offset 4 and the high 16 at
      // offset 8.
      const std::uint64_t child = (std::uint64_t{rd.le16(at + 8)} << 32) | rd.le32(at + 4);
      auto bytes = read_mapping_node(w, child, static_cast<std::uint16_t>(depth - 1), true);
      if (!bytes) {
        (void)rd.ok();
        return std::unexpected(bytes.error());
      }
      auto sub =
          walk_extent_node(w, *bytes, false, static_cast<std::uint16_t>(depth - 1), key, next);
      if (!sub) {
        (void)rd.ok();
        return std::unexpected(sub.error());
      }
      // An index key must repeat the first key of its child, so an empty child or one that starts
      // later is refused.
      if (!sub->has_entries || sub->first_key != key) {
        (void)rd.ok();
        return std::unexpected(invalid("extent index key does not match child"));
      }
    } else {
      const std::uint64_t raw = rd.le16(at + 4);
      // Lengths above 32,768 mark unwritten extents: 32,768 is an initialized extent of that
      // length, while 32,769 is an unwritten one of length 1.
      const bool unwritten = raw > 32'768;
      const std::uint64_t length = unwritten ? raw - 32'768 : raw;
      if (length == 0 || key + length > next) {
        (void)rd.ok();
        return std::unexpected(invalid("zero-length or overlapping logical extent"));
      }
      // A leaf stores the halves the other way round from an index entry: the high 16 bits at
      // offset 6 and the low 32 at offset 8.
      const std::uint64_t start = (std::uint64_t{rd.le16(at + 6)} << 32) | rd.le32(at + 8);
      if (auto a = add_mapping_run(w, key, start, length, unwritten); !a) {
        (void)rd.ok();
        return std::unexpected(a.error());
      }
    }
    prev = key;
  }
  if (!rd.ok()) return std::unexpected(invalid("extent entry count/capacity"));
  return result;
}

// Walks the 15 pointers of a legacy inode, 12 direct ones followed by a single, a double and a
// triple indirect one, and passes each its first logical block.
ExtResult<void> walk_legacy_block_map(LayoutWalk& w, std::span<const std::uint8_t> pointers) {
  const auto map = kld::base::fixed<60>(pointers);
  if (!map) return std::unexpected(invalid("legacy logical size exceeds pointer capacity"));
  const std::uint64_t p = w.sb.block_size / 4;
  // With 1,024-byte blocks p is 256, and the map reaches 12 + 256 + 65,536 + 16,777,216 =
  // 16,843,020 blocks. A larger logical size cannot be mapped.
  if (12 + p + p * p + p * p * p < w.logical_blocks)
    return std::unexpected(invalid("legacy logical size exceeds pointer capacity"));
  kld::base::ByteReader rd(map->checked());
  std::uint64_t logical = 0;
  for (unsigned i = 0; i < 15; ++i) {
    const unsigned level = i < 12 ? 0 : i - 11;
    if (auto r = walk_legacy_pointer(w, logical, rd.le32(4 * i), level); !r) {
      (void)rd.ok();
      return r;
    }
    // The position advances by the pointer's full reach even when the pointer is zero, so a hole
    // leaves a gap. For p = 256 the indirect pointers start at blocks 12, 268 and 65,804.
    std::uint64_t span = 1;
    for (unsigned k = 0; k < level; ++k) span *= p;
    logical += span;
  }
  (void)rd.ok();
  return {};
}

// Handles one pointer and, for an indirect one, the block of pointers behind it. Children are
// visited in order, which gives add_mapping_run its ascending logical blocks.
ExtResult<void> walk_legacy_pointer(LayoutWalk& w, std::uint64_t logical, std::uint32_t pointer,
                                    unsigned level) {
  if (auto c = count_entry(w); !c) return c;
  // A zero pointer is a hole over its whole reach, so nothing is read for it. It was counted above
  // and uses up entry budget all the same.
  if (pointer == 0) return {};
  // The test uses the first block the pointer covers. An indirect block may straddle the end of
  // the file, but its pointers past that end must be zero.
  if (logical >= w.logical_blocks)
    return std::unexpected(invalid("legacy pointer beyond logical EOF"));
  if (level == 0) return add_mapping_run(w, logical, pointer, 1, false);
  auto bytes = read_mapping_node(w, pointer, static_cast<std::uint16_t>(level), false);
  if (!bytes) return std::unexpected(bytes.error());
  // Each child covers p to the power level - 1 blocks: for p = 256 that is 1 under a single
  // indirect block and 256 under a double one.
  const std::uint64_t p = w.sb.block_size / 4;
  std::uint64_t span = 1;
  for (unsigned k = 1; k < level; ++k) span *= p;
  kld::base::ByteReader rd(*bytes);
  for (std::uint64_t k = 0; k < p; ++k) {
    const std::uint32_t child = rd.le32(static_cast<std::size_t>(4 * k));
    if (auto r = walk_legacy_pointer(w, logical + k * span, child, level - 1); !r) {
      (void)rd.ok();
      return r;
    }
  }
  (void)rd.ok();
  return {};
}

// Converts the first blocks of a raw run to byte offsets and counts how many are allocated, free
// or unknown. Such states are recorded rather than refused, so the caller decides what they mean.
ExtResult<LayoutRun> build_mapping_run(LayoutWalk& w, const RawRun& run, std::uint64_t blocks,
                                       bool clamp, std::uint64_t size) {
  LayoutRun out;
  for (std::uint64_t j = 0; j < blocks; ++j) {
    if (j % 256 == 0 && w.stop()) return std::unexpected(ExtError::stopped());
    auto state = ext_block_state(w, run.physical + j);
    if (!state) return std::unexpected(state.error());
    switch (*state) {
      case ExtAllocationState::Allocated:
        ++out.allocation.allocated_blocks;
        break;
      case ExtAllocationState::Free:
        ++out.allocation.free_blocks;
        break;
      case ExtAllocationState::Unknown:
        ++out.allocation.unknown_blocks;
        break;
    }
  }
  const std::uint64_t bs = w.sb.block_size;
  // run_text repeats this arithmetic without checks, so an overflow has to be caught here.
  const auto volume = checked_mul(run.physical, bs);
  const auto source = volume ? checked_add(*volume, w.view_base) : std::nullopt;
  if (!source || run.physical >= w.sb.block_count)
    return std::unexpected(ExtError::metadata("block outside volume"));
  const std::uint64_t offset = run.logical * bs;
  std::uint64_t end = (run.logical + blocks) * bs;
  // Cuts the last block to the file size: two 4,096-byte blocks for a size of 5,000 give length
  // 5,000. physical_blocks stays at 2, and runs past the end of the file are not cut.
  if (clamp && end >= size) end = size;
  out.logical_offset = offset;
  out.length = end - offset;
  out.kind = run.unwritten ? ExtRunKind::Unwritten : ExtRunKind::Initialized;
  out.physical = run.physical;
  out.physical_blocks = static_cast<std::uint32_t>(blocks);
  return out;
}

// A hole has no physical blocks, so the allocation counts keep their defaults. A hole that reaches
// the end of the file is cut to its size.
LayoutRun build_hole_run(std::uint32_t block_size, std::uint64_t first_block, std::uint64_t blocks,
                         std::uint64_t size) {
  LayoutRun out;
  const std::uint64_t offset = first_block * block_size;
  out.logical_offset = offset;
  out.length = std::min(size, (first_block + blocks) * block_size) - offset;
  out.kind = ExtRunKind::Hole;
  return out;
}

// Turns the raw runs into output runs that cover the file from 0 to size without gaps and puts the
// rest into beyond_eof. It needs the finished walk, with its nodes still in place and
// logical_blocks matching size.
ExtResult<void> settle_inode_layout(LayoutWalk& w, std::uint64_t size, std::uint64_t i_blocks_bytes,
                                    SettledLayout& m) {
  // The caller may reuse m, so the results of an earlier inode are cleared first.
  m.runs.clear();
  m.beyond_eof.clear();
  m.in_file_allocation = {};
  m.beyond_eof_allocation = {};
  const std::uint64_t bs = w.sb.block_size;
  // i_blocks must account for the mapping nodes as well as the data, including unwritten blocks
  // and those past the end. Three data blocks and one node of 4,096 bytes require exactly 16,384.
  const auto accounted = checked_mul(w.nodes.size() + w.mapped_blocks, bs);
  if (!accounted || *accounted != i_blocks_bytes)
    return std::unexpected(
        invalid("i_blocks does not match claimed data and mapping-node allocation"));
  const std::uint64_t l = w.logical_blocks;
  // d is the first logical block not yet covered; a run that starts after it leaves a hole in
  // between.
  std::uint64_t d = 0, initialized = 0, unwritten = 0, holes = 0;
  auto over_budget = [&] { return m.runs.size() + m.beyond_eof.size() > WALK_OUTPUT_RUNS; };
  for (const RawRun& r : w.raw_runs) {
    if (w.stop()) return std::unexpected(ExtError::stopped());
    if (r.logical < l) {
      if (d < r.logical) {
        m.runs.push_back(build_hole_run(w.sb.block_size, d, r.logical - d, size));
        holes += m.runs.back().length;
      }
      // k is the part of the run inside the file. With 10 logical blocks, a run of 5 from block 8
      // gives k = 2, and the other 3 go to beyond_eof from logical block 10 and physical + 2.
      const std::uint64_t k = std::min(l - r.logical, r.count);
      auto piece = build_mapping_run(w, r, k, true, size);
      if (!piece) return std::unexpected(piece.error());
      (r.unwritten ? unwritten : initialized) += piece->length;
      account(m.in_file_allocation, piece->allocation);
      m.runs.push_back(*piece);
      d = r.logical + k;
      if (r.count > k) {
        const RawRun rest{d, r.physical + k, r.count - k, r.unwritten};
        auto tail = build_mapping_run(w, rest, rest.count, false, size);
        if (!tail) return std::unexpected(tail.error());
        account(m.beyond_eof_allocation, tail->allocation);
        m.beyond_eof.push_back(*tail);
      }
    } else {
      auto tail = build_mapping_run(w, r, r.count, false, size);
      if (!tail) return std::unexpected(tail.error());
      account(m.beyond_eof_allocation, tail->allocation);
      m.beyond_eof.push_back(*tail);
    }
    if (over_budget()) return std::unexpected(budget("output runs"));
  }
  // The file may end in a hole, and one without any runs is a single hole unless its size is zero.
  if (d < l) {
    m.runs.push_back(build_hole_run(w.sb.block_size, d, l - d, size));
    holes += m.runs.back().length;
    if (over_budget()) return std::unexpected(budget("output runs"));
  }
  // Confirms that the pieces add up to the size in bytes. It also catches a logical_blocks that
  // does not fit the size: 5,000 bytes in 4,096-byte blocks need 2.
  if (initialized + unwritten + holes != size)
    return std::unexpected(invalid("logical coverage mismatch"));
  if (w.stop()) return std::unexpected(ExtError::stopped());
  m.initialized_bytes = initialized;
  m.hole_bytes = holes;
  m.unwritten_bytes = unwritten;
  return {};
}

// Holds only if no mapped block is free and none is unknown, so a missing bitmap is enough to make
// it false.
bool settled_allocation_consistent(const SettledLayout& s) {
  const auto clean = [](const BlockAccounting& a) {
    return a.free_blocks == 0 && a.unknown_blocks == 0;
  };
  return clean(s.in_file_allocation) && clean(s.beyond_eof_allocation);
}

namespace {

// A hole keeps its offsets absent, which the JSON shows as null and not as a position of zero.
MappingRun run_text(const LayoutRun& r, std::uint64_t block_size, std::uint64_t view_base) {
  MappingRun out;
  out.logical_offset = decimal_text(r.logical_offset);
  out.length = decimal_text(r.length);
  out.kind = r.kind;
  if (r.kind != ExtRunKind::Hole) {
    // Both sums were checked when the run was built.
    const std::uint64_t volume = r.physical * block_size;
    out.volume_offset = decimal_text(volume);
    out.source_offset = decimal_text(volume + view_base);
    out.physical_blocks = r.physical_blocks;
    out.allocation = r.allocation;
  }
  return out;
}

}  // namespace

// Settles the walk and builds the reportable mapping, with large numbers as decimal text. It moves
// the nodes out of the walk, so it can be called once per walk, and settling must come first
// because it counts those nodes.
ExtResult<ExtInodeMapping> finish_inode_mapping(LayoutWalk& w, bool historical, bool extent_mapped,
                                                std::uint64_t size, std::uint64_t i_blocks_bytes) {
  SettledLayout s;
  if (auto r = settle_inode_layout(w, size, i_blocks_bytes, s); !r)
    return std::unexpected(r.error());
  const std::uint64_t bs = w.sb.block_size;
  ExtInodeMapping m;
  m.in_file_allocation = s.in_file_allocation;
  m.beyond_eof_allocation = s.beyond_eof_allocation;
  m.runs.reserve(s.runs.size());
  for (const LayoutRun& r : s.runs) m.runs.push_back(run_text(r, bs, w.view_base));
  m.beyond_eof.reserve(s.beyond_eof.size());
  for (const LayoutRun& r : s.beyond_eof) m.beyond_eof.push_back(run_text(r, bs, w.view_base));
  m.status = ExtProvenanceStatus::ResolvedMetadata;
  m.provenance =
      historical ? ExtMappingProvenance::HistoricalInline : ExtMappingProvenance::LiveAllocated;
  m.method = extent_mapped ? ExtMappingMethod::ExtentTree : ExtMappingMethod::LegacyBlockMap;
  m.logical_bytes = decimal_text(size);
  // Settling succeeded, which proved that the runs cover the whole size.
  m.logical_coverage_complete = true;
  m.initialized_bytes = decimal_text(s.initialized_bytes);
  m.hole_bytes = decimal_text(s.hole_bytes);
  m.unwritten_bytes = decimal_text(s.unwritten_bytes);
  m.mapped_blocks = static_cast<std::uint32_t>(w.mapped_blocks);
  m.mapping_nodes = std::move(w.nodes);  // the walk ends with this mapping
  // Counts the groups consulted during the walk, split by whether a bitmap was found.
  for (const auto& [group, bitmap] : w.bitmaps)
    ++(bitmap ? m.bitmap_groups_observed : m.bitmap_groups_unknown);
  m.recorded_i_blocks_bytes = decimal_text(i_blocks_bytes);
  // Both values come from the same number because settling fails when the accounted total differs
  // from the recorded one.
  m.accounted_i_blocks_bytes = decimal_text(i_blocks_bytes);
  // Left unset for a historical mapping, whose blocks may since have been freed or reused; the
  // JSON then has null.
  if (!historical) m.live_allocation_consistent = settled_allocation_consistent(s);
  return m;
}

namespace {

void write_accounting(JsonOut& o, const BlockAccounting& a) {
  o.raw("{\"allocated_blocks\":").u64(a.allocated_blocks);
  o.raw(",\"free_blocks\":").u64(a.free_blocks);
  o.raw(",\"unknown_blocks\":").u64(a.unknown_blocks);
  o.raw("}");
}

void write_run(JsonOut& o, const MappingRun& r) {
  o.raw("{\"logical_offset\":").string(r.logical_offset);
  o.raw(",\"length\":").string(r.length);
  o.raw(",\"kind\":").string(ext_run_kind_text(r.kind));
  // raw writes the key and returns the writer, so the helper adds the value directly after it. The
  // calls must keep this order to give valid JSON.
  write_text_or_null(o.raw(",\"volume_offset\":"), r.volume_offset);
  write_text_or_null(o.raw(",\"source_offset\":"), r.source_offset);
  o.raw(",\"physical_blocks\":").u64(r.physical_blocks);
  write_accounting(o.raw(",\"allocation\":"), r.allocation);
  o.raw("}");
}

void write_runs(JsonOut& o, const std::vector<MappingRun>& runs) {
  o.raw("[");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i != 0) o.raw(",");
    write_run(o, runs[i]);
  }
  o.raw("]");
}

}  // namespace

// Writes the mapping with a fixed key order. An unset method, reason or consistency result appears
// as null, so a reader can tell an unknown answer from false.
void write_json(JsonOut& o, const ExtInodeMapping& m) {
  o.raw("{\"status\":").string(ext_provenance_status_text(m.status));
  o.raw(",\"provenance\":").string(ext_mapping_provenance_text(m.provenance));
  o.raw(",\"method\":");
  if (m.method) {
    o.string(ext_mapping_method_text(*m.method));
  } else {
    o.null();
  }
  write_text_or_null(o.raw(",\"reason\":"), m.reason);
  write_text_or_null(o.raw(",\"logical_bytes\":"), m.logical_bytes);
  o.raw(",\"logical_coverage_complete\":").boolean(m.logical_coverage_complete);
  o.raw(",\"initialized_bytes\":").string(m.initialized_bytes);
  o.raw(",\"hole_bytes\":").string(m.hole_bytes);
  o.raw(",\"unwritten_bytes\":").string(m.unwritten_bytes);
  write_accounting(o.raw(",\"in_file_allocation\":"), m.in_file_allocation);
  write_accounting(o.raw(",\"beyond_eof_allocation\":"), m.beyond_eof_allocation);
  o.raw(",\"mapped_blocks\":").u64(m.mapped_blocks);
  o.raw(",\"mapping_nodes\":").raw("[");
  for (std::size_t i = 0; i < m.mapping_nodes.size(); ++i) {
    const MappingNode& n = m.mapping_nodes[i];
    if (i != 0) o.raw(",");
    o.raw("{\"volume_offset\":").string(n.volume_offset);
    o.raw(",\"source_offset\":").string(n.source_offset);
    o.raw(",\"depth\":").u64(n.depth);
    o.raw(",\"checksum\":").string(ext_checksum_text(n.checksum));
    o.raw("}");
  }
  o.raw("]");
  o.raw(",\"bitmap_groups_observed\":").u64(m.bitmap_groups_observed);
  o.raw(",\"bitmap_groups_unknown\":").u64(m.bitmap_groups_unknown);
  write_text_or_null(o.raw(",\"recorded_i_blocks_bytes\":"), m.recorded_i_blocks_bytes);
  write_text_or_null(o.raw(",\"accounted_i_blocks_bytes\":"), m.accounted_i_blocks_bytes);
  o.raw(",\"live_allocation_consistent\":");
  if (m.live_allocation_consistent) {
    o.boolean(*m.live_allocation_consistent);
  } else {
    o.null();
  }
  write_runs(o.raw(",\"runs\":"), m.runs);
  write_runs(o.raw(",\"beyond_eof\":"), m.beyond_eof);
  o.raw(",\"note\":").string(m.note);
  o.raw("}");
}

}  // namespace kld::engine::ext
