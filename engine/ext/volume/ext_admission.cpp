/*
 * Decides whether an inode's block layout may be mapped, walks the mapping if so, and derives the
 * byte count and digest that go with it. The mapping entry points all go through walk_inode, which
 * fills a LayoutWalk that then becomes either a full mapping or a reusable census layout. Two
 * outcomes short of a mapping are kept apart: an unavailable one is a successful result with a
 * reason, while an error ends the call. Deleted inodes count as historical and must meet stricter
 * rules than allocated ones.
 */
#include "engine/ext/volume/ext_admission.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/decimal.h"

namespace kld::engine::ext {

namespace {

ExtError invalid(std::string_view reason) { return ExtError::layout(reason); }

// Flags a mapped inode may carry: sync, immutable... (0x1, 0x2, 0x8, 0x10,
// 0x20, 0x40, 0x80), the hashed index, the journal-data flag, top-dir,
// huge-file, extents and project inheritance; anything else is refused.
constexpr std::uint32_t REFUSED_FLAGS = 0xFFB0AF04;

// What the admission and walk of one inode came to: a reason of its own for
// an unavailable mapping, or a finished walk and what finishing it needs.
struct InodeWalk {
  std::string_view unavailable;  // empty when walked
  bool historical = false;
  bool extent_mapped = false;
  std::uint64_t size = 0;
  std::uint64_t i_blocks = 0;
};

InodeWalk unavailable_walk(std::string_view reason) { return InodeWalk{reason}; }

// Checks the raw inode first, then walks the extent tree or block map into `w`, then judges the
// runs found. An unavailable reason can also arise after the walk, so `w` may hold runs of a
// layout that was not admitted; callers must test `unavailable` before using them.
ExtResult<InodeWalk> walk_inode(const ExtMappingInputs& in, const ExtBlockBitmaps* census,
                                LayoutWalk& w) {
  const ExtInodeRecord& inode = in.inode;
  const ExtSuperblock& sb = in.sb;
  if (in.stop()) return std::unexpected(ExtError::stopped());
  if (!inode.raw) return unavailable_walk("Inode metadata is empty or allocation is unknown");
  // Inode 2, the root directory, has a reserved number but is mapped like any other. `journal`
  // lifts the limit for the journal inode, which the census and journal entry points check before
  // they come here.
  if (!in.journal && inode.number != 2 && inode.number < sb.first_non_reserved_inode)
    return unavailable_walk("Reserved system inode is not a file layout candidate");
  const bool allocated = inode.allocation == ExtAllocationState::Allocated;
  if (!allocated && !inode.deleted_metadata_claim)
    return unavailable_walk("No admitted allocated or historical deleted inode metadata");
  const bool historical = !allocated;
  const bool directory = inode.kind == KIND_DIRECTORY;
  if (!(inode.kind == KIND_REGULAR || (directory && !historical)))
    return unavailable_walk("Only regular files and allocated directories have a supported layout");

  const auto raw_fixed = kld::base::fixed<128>(*inode.raw);
  if (!raw_fixed) return unavailable_walk("Inode metadata is empty or allocation is unknown");
  const auto& raw = *raw_fixed;
  const std::uint32_t flags = raw.le32<32>();
  if ((flags & REFUSED_FLAGS) != 0 || ((flags & INODE_FLAG_INDEX) != 0 && !directory))
    return unavailable_walk("Unsupported inode flags or encoding");
  if (raw.le32<104>() != 0 || raw.le16<118>() != 0)
    return unavailable_walk("External extended attributes require a separate accounting audit");
  const auto size =
      inode.logical_bytes ? kld::base::parse_u64_decimal(*inode.logical_bytes) : std::nullopt;
  if (!size) return std::unexpected(ExtError::bare("EXT inode size unavailable"));
  if (historical && *size == 0)
    return unavailable_walk("Deleted inode has zero current size; original layout is unavailable");
  const std::uint64_t bs = sb.block_size;
  if (directory && (*size == 0 || *size % bs != 0))
    return std::unexpected(invalid("directory size alignment"));
  // Rounds up without first adding to the size, which could overflow near 2^64. With 4,096-byte
  // blocks, 8,193 bytes give 2 + 1 = 3 blocks and 8,192 give 2.
  const std::uint64_t l = *size / bs + (*size % bs != 0 ? 1 : 0);
  if (l > WALK_LOGICAL_END)
    return std::unexpected(invalid("logical size exceeds supported block addressing"));

  const bool extent_mapped = (flags & INODE_FLAG_EXTENTS) != 0;
  const auto area = raw.bytes<40, 60>();
  if (historical) {
    // Offset 46 is the depth in the extent header and 42 its entry count. Only entries inside a
    // deleted inode are admitted, since tree blocks elsewhere may have been reused after the
    // deletion.
    if (extent_mapped) {
      if (raw.le16<46>() != 0)
        return unavailable_walk("Historical external extent tree is not admitted");
      if (raw.le16<42>() == 0)
        return unavailable_walk("Deleted inode has no retained inline mapping");
    } else {
      // Offsets 88, 92 and 96 are the single, double and triple indirect pointers; the 48 bytes
      // tested next are the twelve direct ones.
      if (raw.le32<88>() != 0 || raw.le32<92>() != 0 || raw.le32<96>() != 0)
        return unavailable_walk("Historical indirect block map is not admitted");
      if (std::all_of(area.begin(), area.begin() + 48, [](std::uint8_t b) { return b == 0; }))
        return unavailable_walk("Deleted inode has no retained inline mapping");
    }
  }
  auto iblocks = i_blocks_bytes(sb.block_size, sb.ro_compat, *inode.raw, flags);
  if (!iblocks) return std::unexpected(iblocks.error());

  w.logical_blocks = l;
  w.live = !historical;
  w.historical = historical;
  w.census = census;
  // The inode number goes in first, then the four generation bytes at 100, on top of the volume's
  // seed. ext4 seeds its per-inode checksums this way; in another order intact extent blocks would
  // look damaged.
  w.inode_checksum_seed =
      ext_crc32c(raw.bytes<100, 4>(), ext_crc32c_u32(inode.number, sb.checksum_seed));
  w.bitmaps.emplace_back(in.group, in.group_block_bitmap);
  if (extent_mapped) {
    auto r = walk_extent_node(w, area, true, raw.le16<46>(), 0, WALK_LOGICAL_END);
    if (!r) return std::unexpected(r.error());
  } else if (auto r = walk_legacy_block_map(w, area); !r) {
    return std::unexpected(r.error());
  }
  // The runs must join up from block 0 to exactly the recorded size. With l = 3, two blocks at 0
  // and one at 2 move `end` to 2 and then 3, and pass; two at 0 and one at 3 leave a gap, as 3 is
  // not 2. A run reaching past l is turned down too.
  if (historical) {
    std::uint64_t end = 0;
    for (const RawRun& r : w.raw_runs) {
      if (r.logical != end || r.unwritten || r.logical + r.count > l)
        return unavailable_walk(
            "Historical inline layout has gaps or unwritten/preallocated blocks");
      end = r.logical + r.count;
    }
    if (end != l)
      return unavailable_walk("Historical inline layout does not cover current recorded size");
  }
  // A directory may have no holes, unlike a live regular file: each of its blocks must be mapped
  // and written. A breach is an error here, not an unavailable result.
  if (directory &&
      (w.mapped_blocks != l || std::any_of(w.raw_runs.begin(), w.raw_runs.end(),
                                           [](const RawRun& r) { return r.unwritten; })))
    return std::unexpected(invalid("sparse or unwritten directory layout"));
  return InodeWalk{{}, historical, extent_mapped, *size, *iblocks};
}

ExtResult<ExtInodeMapping> map_inode(const ExtMappingInputs& in, const ExtBlockBitmaps* census) {
  LayoutWalk w(in.volume, in.sb, in.groups, in.stop, in.view_base);
  auto walked = walk_inode(in, census, w);
  if (!walked) return std::unexpected(walked.error());
  if (!walked->unavailable.empty()) return unavailable_inode_mapping(in.inode, walked->unavailable);
  return finish_inode_mapping(w, walked->historical, walked->extent_mapped, walked->size,
                              walked->i_blocks);
}

// The internal journal: inode 8 of a volume whose superblock names it, in use,
// a regular file with one link.
ExtResult<void> journal_inode_admitted(const ExtMappingInputs& in) {
  const ExtSuperblock& sb = in.sb;
  const ExtInodeRecord& inode = in.inode;
  if ((sb.compat & COMPAT_HAS_JOURNAL) == 0 || sb.journal_inode != 8 || sb.journal_device != 0 ||
      inode.number != 8 || inode.allocation != ExtAllocationState::Allocated ||
      inode.kind != KIND_REGULAR || inode.links != 1)
    return std::unexpected(invalid("internal journal inode not admitted"));
  return {};
}

}  // namespace

ExtInodeMapping unavailable_inode_mapping(const ExtInodeRecord& inode, std::string_view reason) {
  ExtInodeMapping m;
  m.status = ExtProvenanceStatus::Unavailable;
  m.provenance = ExtMappingProvenance::Unavailable;
  m.reason = std::string(reason);
  m.logical_bytes = inode.logical_bytes;
  return m;
}

ExtResult<ExtInodeMapping> map_ext_inode(const ExtMappingInputs& in) {
  return map_inode(in, nullptr);
}

namespace {

// Every bitmap from the census, the inode's own group as the seed.
ExtResult<ExtMappingInputs> census_inputs(const ExtMappingInputs& in,
                                          const ExtBlockBitmaps& census) {
  if (in.journal) {
    // `journal` may already be set by the caller, and the flag alone would let other reserved
    // inodes past walk_inode.
    if (auto admitted = journal_inode_admitted(in); !admitted)
      return std::unexpected(admitted.error());
  }
  if (census.size() != in.groups.descriptors.size())
    return std::unexpected(invalid("census bitmap scope"));
  if (in.inode.group >= census.size()) return std::unexpected(invalid("census selected group"));
  // The copy's group and bitmap are replaced, so what the caller put there has no effect. The
  // bitmap is a view into the census, which must outlive the walk; a group with no bitmap stays
  // nullopt.
  ExtMappingInputs seeded = in;
  seeded.group = in.inode.group;
  seeded.group_block_bitmap = std::nullopt;
  if (census[in.inode.group])
    seeded.group_block_bitmap = std::span<const std::uint8_t>(*census[in.inode.group]);
  return seeded;
}

ExtResult<void> settle_census_layout(const ExtMappingInputs& in, const ExtBlockBitmaps& census,
                                     LayoutWalk& w, ExtCensusLayout& out) {
  // If the walk fails, `out` still holds the results of the previous inode, so read it only after
  // success.
  auto walked = walk_inode(in, &census, w);
  if (!walked) return std::unexpected(walked.error());
  out.unavailable = walked->unavailable;
  out.historical = walked->historical;
  out.mapped_blocks = 0;
  if (!walked->unavailable.empty()) {
    // An unavailable mapping has no runs and no nodes.
    w.nodes.clear();
    out.layout.runs.clear();
    out.layout.beyond_eof.clear();
    return {};
  }
  if (auto r = settle_inode_layout(w, walked->size, walked->i_blocks, out.layout); !r) return r;
  out.mapped_blocks = static_cast<std::uint32_t>(w.mapped_blocks);
  return {};
}

}  // namespace

ExtResult<ExtInodeMapping> map_ext_inode_in_census(const ExtMappingInputs& in,
                                                   const ExtBlockBitmaps& census) {
  auto seeded = census_inputs(in, census);
  if (!seeded) return std::unexpected(seeded.error());
  return map_inode(*seeded, &census);
}

ExtResult<void> layout_ext_inode_in_census(const ExtMappingInputs& in,
                                           const ExtBlockBitmaps& census, ExtCensusLayout& out) {
  auto seeded = census_inputs(in, census);
  if (!seeded) return std::unexpected(seeded.error());
  LayoutWalk w(in.volume, in.sb, in.groups, in.stop, in.view_base);
  // The walk borrows the buffers of the previous inode and hands them back.
  w.raw_runs.swap(out.raw_runs);
  w.bitmaps.swap(out.bitmaps);
  w.nodes.swap(out.nodes);
  w.raw_runs.clear();
  w.bitmaps.clear();
  w.nodes.clear();
  auto settled = settle_census_layout(*seeded, census, w, out);
  // Swapped back before the result is returned, so a failed walk hands over the buffers as well. A
  // call refused by census_inputs has not touched them.
  out.raw_runs.swap(w.raw_runs);
  out.bitmaps.swap(w.bitmaps);
  out.nodes.swap(w.nodes);
  return settled;
}

bool census_layout_admitted(const ExtCensusLayout& l) {
  // The order matters: for an unavailable inode the layout was not settled, so its allocation
  // verdict must not be consulted.
  return l.unavailable.empty() && !l.historical && settled_allocation_consistent(l.layout);
}

ExtResult<ExtInodeMapping> admit_journal_inode_layout(const ExtMappingInputs& in) {
  if (auto admitted = journal_inode_admitted(in); !admitted)
    return std::unexpected(admitted.error());
  ExtMappingInputs journal = in;
  // Inode 8 has a reserved number, so without the flag walk_inode would report it as unavailable.
  // The flag is set only once the check above has passed.
  journal.journal = true;
  return map_inode(journal, nullptr);
}

ExtResult<std::uint64_t> i_blocks_bytes(std::uint32_t block_size, std::uint32_t ro_compat,
                                        std::span<const std::uint8_t> raw_inode,
                                        std::uint32_t flags) {
  const auto raw = kld::base::fixed<128>(raw_inode);
  if (!raw) return std::unexpected(invalid("i_blocks byte count overflow"));
  // The count is 48 bits wide: 32 low bits at 28 and 16 high bits at 116. A count of 8 is 8 * 512
  // = 4,096 bytes, or 8 * 4,096 = 32,768 when the inode's huge-file flag makes the unit a
  // 4,096-byte block.
  const std::uint64_t lo = raw->le32<28>(), hi = raw->le16<116>();
  const bool huge_flag = (flags & INODE_FLAG_HUGE_FILE) != 0;
  if ((ro_compat & RO_COMPAT_HUGE_FILE) != 0) {
    const auto bytes =
        kld::base::checked_mul(lo | (hi << 32), huge_flag ? std::uint64_t{block_size} : 512);
    if (!bytes) return std::unexpected(invalid("i_blocks byte count overflow"));
    return *bytes;
  }
  // Without the feature neither the flag nor the high half is valid, so they are refused rather
  // than ignored. The product below cannot overflow: a 32-bit count times 512 stays under 2^41.
  if (huge_flag || hi != 0) return std::unexpected(invalid("huge-file accounting without feature"));
  return lo * 512;
}

ExtResult<std::string> current_observation_digest(const ExtSuperblock& sb, std::uint64_t view_base,
                                                  std::uint32_t inode,
                                                  std::span<const std::uint8_t> raw_inode,
                                                  const ExtInodeMapping* mapping,
                                                  std::vector<std::string> paths) {
  // `paths` is a copy, so the caller's list keeps its order, and the same paths in another order
  // give the same digest. Duplicates stay in and count.
  std::sort(paths.begin(), paths.end());
  // 16 + 24 + 4 = 44 bytes: the uuid, three 64-bit values at 16, 24 and 32, and the inode number
  // at 40. Widths, order and little-endian form all enter the digest, so changing any of them
  // makes earlier digests differ.
  std::vector<std::uint8_t> preamble(16 + 8 * 3 + 4);
  std::copy(sb.uuid.begin(), sb.uuid.end(), preamble.begin());
  kld::base::put_le<std::uint64_t>(preamble, 16, view_base);
  kld::base::put_le<std::uint64_t>(preamble, 24, sb.block_count);
  kld::base::put_le<std::uint64_t>(preamble, 32, sb.block_size);
  kld::base::put_le<std::uint32_t>(preamble, 40, inode);
  auto as_text = [](std::span<const std::uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  auto digest = tagged_digest(ExtDigestTag::CurrentObservation, [&](JsonOut& o) {
    // The raw bytes come first, then an array of the mapping and the paths. An absent mapping is
    // written as null, which keeps its place in the array.
    o.raw(as_text(preamble)).raw(as_text(raw_inode)).raw("[");
    if (mapping) {
      write_json(o, *mapping);
    } else {
      o.null();
    }
    write_text_array(o.raw(","), paths);
    o.raw("]");
  });
  if (!digest) return std::unexpected(ExtError::bare(digest.error().message()));
  return *digest;
}

}  // namespace kld::engine::ext
