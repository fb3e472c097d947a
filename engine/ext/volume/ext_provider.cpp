/*
 * Turns inode mappings into block claims, finds blocks that two claims share, and serves bounded
 * reads of files the census has admitted. The claim functions append to a list the caller owns,
 * and the conflict sweep later sorts that same list in place. The historical assessment works the
 * other way round: it decodes and maps one free inode, then looks up each of its runs in an owner
 * index built beforehand. Mappings carry their offsets as decimal text, so these pass through one
 * shared parser before any arithmetic. Assessments and content reads poll the stop check along the
 * way and return a complete result or an error.
 */
#include "engine/ext/volume/ext_provider.h"

#include <algorithm>

#include "base/checked.h"
#include "base/decimal.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/volume/ext_admission.h"
#include "engine/ext/volume/ext_inode.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

// Marks input that contradicts itself, while budget below marks a limit that was reached. Their
// message prefixes differ, and the tests compare the full text.
ExtError invalid(std::string_view reason) { return ExtError::provider(reason); }
ExtError budget(std::string_view what) { return ExtError::provider_budget(what); }

// Tells two failures apart: a missing offset gives the caller's own reason, while text that does
// not parse gives the parser's "internal offset".
ExtResult<std::uint64_t> run_offset(const std::optional<std::string>& text,
                                    std::string_view absent) {
  if (!text) return std::unexpected(invalid(absent));
  return parse_provider_u64(*text);
}

// The order of the tests matters. The journal wins over beyond-EOF, so a journal's blocks past its
// end are JournalData and not Preallocation. The kind counts last, and any kind other than a
// directory ends as FileData.
ExtOwnerRole run_role(bool journal, bool beyond_eof, std::string_view kind) {
  if (journal) return ExtOwnerRole::JournalData;
  if (beyond_eof) return ExtOwnerRole::Preallocation;
  return kind == KIND_DIRECTORY ? ExtOwnerRole::DirectoryData : ExtOwnerRole::FileData;
}

// The role is not compared, so two claims with the same blocks and the same inode tie, and their
// relative order is not fixed once std::sort has run.
bool claim_before(const ExtOwnerClaim& a, const ExtOwnerClaim& b) {
  if (a.first != b.first) return a.first < b.first;
  if (a.end != b.end) return a.end < b.end;
  return a.inode < b.inode;  // an absent inode orders first
}

// Sorts the claims by claim_before. They arrive as a few ascending runs
// (fixed metadata, then each inode's blocks in inode order), so merging the
// runs costs far less than sorting from scratch.
void sort_claims(std::vector<ExtOwnerClaim>& claims) {
  // Bounds the merging work: up to 64 ascending runs are merged, and the break that would open a
  // 65th falls back to a plain sort of the whole list.
  constexpr std::size_t MERGED_RUNS_MAX = 64;
  std::vector<std::size_t> bounds{0};
  for (std::size_t i = 1; i < claims.size(); ++i) {
    // A new run starts only where a claim orders strictly before its predecessor, so equal
    // neighbours stay in one run.
    if (!claim_before(claims[i], claims[i - 1])) continue;
    if (bounds.size() >= MERGED_RUNS_MAX) {
      std::sort(claims.begin(), claims.end(), claim_before);
      return;
    }
    bounds.push_back(i);
  }
  // With the end added, neighbouring bounds delimit one run. An empty list gives {0, 0}, which is
  // a single empty run, and the merge loop is skipped.
  bounds.push_back(claims.size());
  const auto at = [&](std::size_t i) { return claims.begin() + static_cast<std::ptrdiff_t>(i); };
  // Each pass merges neighbouring pairs and about halves the number of runs. Bounds {0, 4, 7, 9}
  // hold three runs: the first pass merges [0, 4) with [4, 7) and carries [7, 9) over, giving {0,
  // 7, 9}; the second leaves {0, 9}, one sorted run.
  while (bounds.size() > 2) {
    std::vector<std::size_t> merged{0};
    for (std::size_t j = 0; j + 1 < bounds.size(); j += 2) {
      if (j + 2 < bounds.size()) {
        std::inplace_merge(at(bounds[j]), at(bounds[j + 1]), at(bounds[j + 2]), claim_before);
        merged.push_back(bounds[j + 2]);
      } else {
        merged.push_back(bounds[j + 1]);
      }
    }
    bounds = std::move(merged);
  }
}

// A group past the end of the list and a group without a bitmap give the same empty answer. The
// span borrows the bitmap's bytes, so the list must outlive it.
std::optional<std::span<const std::uint8_t>> group_bitmap(const ExtBlockBitmaps& bitmaps,
                                                          std::uint32_t group) {
  if (group >= bitmaps.size() || !bitmaps[group]) return std::nullopt;
  return std::span<const std::uint8_t>(*bitmaps[group]);
}

// Inode, generation and observation id must all match, so a request made from an older observation
// finds nothing. The pointer leads into the census and lives no longer than its candidate list.
const ExtCurrentObservation* find_candidate(const ExtOwnerCensus& census,
                                            const ExtContentRequest& r) {
  for (const ExtCurrentObservation& c : census.candidates)
    if (c.inode == r.inode && c.generation == r.generation && c.observation_id == r.observation_id)
      return &c;
  return nullptr;
}

// The owners that hold a part of one run of a retained layout now.
ExtResult<void> list_run_owners(const ExtHistoricalInputs& in, const MappingRun& run,
                                std::uint64_t& probes, std::vector<ExtOwnerRange>& out) {
  // The caller passes the same probes counter and the same out list for each run of an inode, so
  // both limits below bound the whole inode and not a single run.
  const std::uint64_t bs = in.sb.block_size;
  auto volume = run_offset(run.volume_offset, "historical run offset");
  if (!volume) return std::unexpected(volume.error());
  auto logical = parse_provider_u64(run.logical_offset);
  if (!logical) return std::unexpected(logical.error());
  auto length = parse_provider_u64(run.length);
  if (!length) return std::unexpected(length.error());
  const auto end = checked_add(*volume, *length);
  if (!end) return std::unexpected(invalid("historical run overflow"));
  // The byte range is widened to whole blocks for the lookup. With 1,024-byte blocks, bytes 20,480
  // to 21,980 touch blocks 20 and 21, so the end block is 21 rounded up to 22.
  auto walk = owners_from_block(in.owners, *volume / bs, *end / bs + (*end % bs != 0 ? 1 : 0));
  std::uint64_t seen = 0;
  while (const ExtOwnerClaim* c = walk.next()) {
    const std::uint64_t before = probes;
    // visited() is a running total for this walk, so just its growth since the last claim is
    // added.
    probes += walk.visited() - seen;
    seen = walk.visited();
    if (probes > HISTORICAL_OVERLAP_PROBES_MAX)
      return std::unexpected(budget("historical overlap probes"));
    // Polls the stop check when the count enters another block of 256. One step may add several
    // probes, so a test for an exact multiple could be jumped over.
    if (before / 256 != probes / 256) {
      if (auto b = ext_budget_error(in.stop); !b) return b;
    }
    const auto claim_start = checked_mul(c->first, bs);
    const auto claim_end = checked_mul(c->end, bs);
    if (!claim_start || !claim_end) return std::unexpected(invalid("historical run overflow"));
    // Clips the claim to the run in bytes, which undoes the widening to whole blocks made for the
    // lookup.
    const std::uint64_t from = std::max(*volume, *claim_start);
    const std::uint64_t to = std::min(*end, *claim_end);
    if (from >= to) continue;
    if (out.size() >= OWNER_OVERLAPS_MAX)
      return std::unexpected(budget("historical owner overlaps"));
    const auto source = checked_add(from, in.view_base);
    if (!source) return std::unexpected(invalid("historical run overflow"));
    // The logical offset moves as far into the run as the overlap does: an overlap that starts
    // 1,024 bytes into the run is reported 1,024 bytes past the run's logical start.
    out.push_back({decimal_text(*logical + (from - *volume)), decimal_text(from),
                   decimal_text(*source), decimal_text(to - from), c->inode, c->role});
  }
  // The last call to next(), which returned null, may have visited entries too. They are charged
  // here, so a walk that finds no owner still uses up the budget.
  probes += walk.visited() - seen;
  if (probes > HISTORICAL_OVERLAP_PROBES_MAX)
    return std::unexpected(budget("historical overlap probes"));
  return {};
}

}  // namespace

ExtResult<std::uint64_t> parse_provider_u64(std::string_view text) {
  const auto v = kld::base::parse_u64_decimal(text);
  if (!v) return std::unexpected(invalid("internal offset"));
  return *v;
}

namespace {

// Each node claims exactly one block: with 1,024-byte blocks, offset 10240 becomes the claim [10,
// 11). An unaligned offset is refused, because the division would otherwise round it down to a
// different position without notice.
ExtResult<void> claim_mapping_nodes(std::vector<ExtOwnerClaim>& claims, const ExtSuperblock& sb,
                                    std::span<const MappingNode> nodes, std::uint32_t inode,
                                    bool journal) {
  const std::uint64_t bs = sb.block_size;
  for (const MappingNode& node : nodes) {
    auto offset = parse_provider_u64(node.volume_offset);
    if (!offset) return std::unexpected(offset.error());
    if (*offset % bs != 0) return std::unexpected(invalid("mapping node alignment"));
    if (auto c =
            add_owner_claim(claims, sb.block_count, sb.first_data_block, *offset / bs, 1,
                            journal ? ExtOwnerRole::JournalNode : ExtOwnerRole::MappingNode, inode);
        !c)
      return c;
  }
  return {};
}

}  // namespace

ExtResult<void> claim_inode_owners(std::vector<ExtOwnerClaim>& claims, const ExtSuperblock& sb,
                                   const ExtInodeMapping& mapping, std::uint32_t inode,
                                   std::string_view kind, bool journal) {
  const std::uint64_t bs = sb.block_size;
  if (auto c = claim_mapping_nodes(claims, sb, mapping.mapping_nodes, inode, journal); !c) return c;
  for (const auto* runs : {&mapping.runs, &mapping.beyond_eof}) {
    // The loop treats both lists alike and tells them apart by address, since the run itself does
    // not say on which side of EOF it lies.
    const bool beyond_eof = runs == &mapping.beyond_eof;
    for (const MappingRun& run : *runs) {
      if (run.kind == ExtRunKind::Hole) continue;
      auto offset = run_offset(run.volume_offset, "mapped offset absent");
      if (!offset) return std::unexpected(offset.error());
      if (*offset % bs != 0) return std::unexpected(invalid("owner run alignment"));
      // The size comes from physical_blocks and not from the run's length, which is in bytes and
      // need not end on a block edge.
      if (auto c = add_owner_claim(claims, sb.block_count, sb.first_data_block, *offset / bs,
                                   run.physical_blocks, run_role(journal, beyond_eof, kind), inode);
          !c)
        return c;
    }
  }
  return {};
}

// Must give the same claims in the same order as claim_inode_owners, and shares its node and role
// helpers for that. Here run.physical is already a block number, so there is no offset to parse or
// to test for alignment.
ExtResult<void> claim_census_layout_owners(std::vector<ExtOwnerClaim>& claims,
                                           const ExtSuperblock& sb, const ExtCensusLayout& layout,
                                           std::uint32_t inode, std::string_view kind,
                                           bool journal) {
  if (auto c = claim_mapping_nodes(claims, sb, layout.nodes, inode, journal); !c) return c;
  for (const auto* runs : {&layout.layout.runs, &layout.layout.beyond_eof}) {
    const bool beyond_eof = runs == &layout.layout.beyond_eof;
    for (const LayoutRun& run : *runs) {
      if (run.kind == ExtRunKind::Hole) continue;
      if (auto c = add_owner_claim(claims, sb.block_count, sb.first_data_block, run.physical,
                                   run.physical_blocks, run_role(journal, beyond_eof, kind), inode);
          !c)
        return c;
    }
  }
  return {};
}

ExtResult<std::vector<ExtOwnerOverlap>> compute_owner_conflicts(std::uint32_t block_size,
                                                                std::uint64_t view_base,
                                                                std::vector<ExtOwnerClaim>& claims,
                                                                const StopCheck& stop) {
  // Sorting comes first because the active list below keeps pointers into claims; the vector must
  // not be reordered or resized after this.
  sort_claims(claims);
  const std::uint64_t bs = block_size;
  std::vector<ExtOwnerOverlap> out;
  std::vector<const ExtOwnerClaim*> active;
  for (const ExtOwnerClaim& c : claims) {
    if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
    // Claims are half-open, so one that ends at block 20 does not meet one that starts there. As
    // first never decreases, a claim dropped here cannot meet a later one.
    std::erase_if(active, [&](const ExtOwnerClaim* a) { return a->end <= c.first; });
    for (const ExtOwnerClaim* a : active) {
      if (out.size() >= OWNER_CONFLICTS_MAX)
        return std::unexpected(budget("overlapping owner claims"));
      // Both claims cover c.first, so the overlap starts there and lasts to the nearer end. For
      // [10, 20) and [15, 30) it is blocks 15 to 19, five blocks. Blocks held by three claims are
      // reported once for each of the three pairs.
      const std::uint64_t blocks = std::min(a->end, c.end) - c.first;
      const auto volume = checked_mul(c.first, bs);
      const auto length = checked_mul(blocks, bs);
      const auto source = volume ? checked_add(*volume, view_base) : std::nullopt;
      if (!source || !length) return std::unexpected(invalid("owner claim bounds"));
      out.push_back({a->inode, a->role, c.inode, c.role, decimal_text(*volume),
                     decimal_text(*source), decimal_text(*length)});
    }
    active.push_back(&c);
  }
  return out;
}

ExtResult<ExtHistoricalAssessment> assess_historical_inode(const ExtHistoricalInputs& in) {
  const ExtSuperblock& sb = in.sb;
  // For inode 0 the subtraction wraps to the largest 32-bit value. The group is therefore not used
  // as an index until the next test has ruled out both 0 and a group past the descriptors.
  const std::uint32_t group = (in.inode - 1) / sb.inodes_per_group;
  if (in.inode == 0 || group >= in.groups.descriptors.size())
    return std::unexpected(invalid("historical inode selection outside scope"));
  auto record = decode_ext_inode(in.volume, sb, in.inode, in.groups.descriptors[group],
                                 group_bitmap(in.inode_bitmaps, group), in.view_base, in.stop);
  if (!record) return std::unexpected(record.error());
  ExtHistoricalAssessment a;
  // This status is provisional. It stands if no complete inline layout is found below; otherwise
  // the overlap check replaces it. A free inode counts as having no layout only when the census is
  // complete.
  switch (record->allocation) {
    case ExtAllocationState::Allocated:
      a.status = ExtHistoricalAssessmentStatus::CurrentAllocated;
      break;
    case ExtAllocationState::Free:
      a.status = in.census_complete ? ExtHistoricalAssessmentStatus::NoRetainedInlineLayout
                                    : ExtHistoricalAssessmentStatus::CensusIncomplete;
      break;
    case ExtAllocationState::Unknown:
      a.status = ExtHistoricalAssessmentStatus::CensusIncomplete;
      break;
  }
  a.inode = std::move(*record);
  const ExtInodeRecord& inode = a.inode;
  if (inode.allocation != ExtAllocationState::Free || !inode.deleted_metadata_claim) return a;

  const ExtMappingInputs mapping_in{
      in.volume, in.stop, sb, in.groups, in.view_base, group, group_bitmap(in.block_bitmaps, group),
      inode,     false};
  auto mapping =
      in.wide ? map_ext_inode_in_census(mapping_in, in.block_bitmaps) : map_ext_inode(mapping_in);
  if (!mapping) return std::unexpected(mapping.error());
  // A mapping that is not a fully covered inline layout is still handed back for display, but its
  // runs are not compared with owners and the provisional status stays.
  if (mapping->status != ExtProvenanceStatus::ResolvedMetadata ||
      mapping->provenance != ExtMappingProvenance::HistoricalInline ||
      !mapping->logical_coverage_complete) {
    a.layout = std::move(*mapping);
    return a;
  }
  // An inline layout has no mapping nodes, nothing past EOF and no holes or unwritten runs. A
  // mapping that breaks this contradicts its own provenance, so it is an error and not a status.
  if (!mapping->mapping_nodes.empty() || !mapping->beyond_eof.empty() ||
      std::any_of(mapping->runs.begin(), mapping->runs.end(),
                  [](const MappingRun& r) { return r.kind != ExtRunKind::Initialized; }))
    return std::unexpected(invalid("historical mapping escaped inline-only scope"));
  std::uint64_t probes = 0;
  for (const MappingRun& run : mapping->runs) {
    if (auto b = ext_budget_error(in.stop); !b) return std::unexpected(b.error());
    if (auto r = list_run_owners(in, run, probes, a.overlaps); !r)
      return std::unexpected(r.error());
  }
  const BlockAccounting& alloc = mapping->in_file_allocation;
  // One allocated block or one overlap proves a conflict even in an incomplete census. The
  // opposite needs full knowledge, so it also requires no unknown blocks and a complete census.
  if (alloc.allocated_blocks != 0 || !a.overlaps.empty()) {
    a.status = ExtHistoricalAssessmentStatus::CurrentAllocationConflict;
  } else if (alloc.unknown_blocks == 0 && in.census_complete) {
    a.status = ExtHistoricalAssessmentStatus::RetainedInlineUnverified;
  } else {
    a.status = ExtHistoricalAssessmentStatus::CensusIncomplete;
  }
  if (in.wide) {
    // Reads the mapping, so it has to run before the mapping is moved into the result.
    auto ranges = build_mapping_historical_ranges(in.owners, sb, *mapping, in.block_bitmaps,
                                                  in.view_base, in.census_complete, in.stop);
    if (!ranges) return std::unexpected(ranges.error());
    a.exact_ranges = std::move(*ranges);
  }
  a.layout = std::move(*mapping);
  if (auto b = ext_budget_error(in.stop); !b) return std::unexpected(b.error());
  return a;
}

ExtResult<ExtContentRead> read_ext_content(const ExtVolumeView& view, const ExtSuperblock& sb,
                                           const ExtOwnerCensus& census,
                                           const ExtContentRequest& request,
                                           const StopCheck& stop) {
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  // Tested before the buffer is allocated and before EOF, so an oversized request gets the budget
  // error even on a small file.
  if (request.length > CONTENT_READ_MAX)
    return std::unexpected(budget("content read bytes (8 MiB)"));
  if (!census.payload_read_admitted)
    return std::unexpected(
        ExtError::bare("EXT content read refused: owner/namespace census not admitted"));
  const ExtCurrentObservation* c = find_candidate(census, request);
  // A missing candidate and one that is not admitted give the same message.
  if (!c || c->status != ExtReadAdmission::CurrentReadAdmitted)
    return std::unexpected(ExtError::bare(
        "EXT content read refused: current candidate observation changed or absent"));
  auto size = parse_provider_u64(c->logical_bytes);
  if (!size) return std::unexpected(size.error());
  // A range may end exactly at EOF, so length 0 at offset 43,000 of a 43,000-byte file passes. A
  // sum that overflows is refused like a range past EOF.
  const auto end = checked_add(request.logical_offset, request.length);
  if (!end || *end > *size)
    return std::unexpected(ExtError::bare("EXT content range outside current logical EOF"));
  if (!c->layout) return std::unexpected(invalid("admitted layout absent"));

  const std::uint64_t bs = sb.block_size;
  const auto volume_bytes = checked_mul(sb.block_count, bs);
  ExtContentRead out;
  // The buffer starts as zeros, so holes and unwritten runs need no copying, just counting.
  out.bytes.assign(static_cast<std::size_t>(request.length), 0);
  std::uint64_t expected = 0;
  for (const MappingRun& run : c->layout->runs) {
    if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
    auto run_start = parse_provider_u64(run.logical_offset);
    if (!run_start) return std::unexpected(run_start.error());
    auto run_length = parse_provider_u64(run.length);
    if (!run_length) return std::unexpected(run_length.error());
    const auto run_end = checked_add(*run_start, *run_length);
    // Runs must tile the file from 0 to its size without gap or overlap. This holds for the runs
    // outside the requested range as well, which is why it precedes the skip below.
    if (*run_start != expected || *run_length == 0 || !run_end || *run_end > *size)
      return std::unexpected(invalid("content logical coverage"));
    expected = *run_end;
    const std::uint64_t from = std::max(*run_start, request.logical_offset);
    const std::uint64_t to = std::min(*run_end, *end);
    if (from >= to) continue;
    if (run.kind != ExtRunKind::Initialized) {
      out.zero_bytes += to - from;
      continue;
    }
    if (!run.volume_offset) return std::unexpected(invalid("content run physical offset absent"));
    auto volume = parse_provider_u64(*run.volume_offset);
    if (!volume) return std::unexpected(volume.error());
    const auto physical = checked_add(*volume, from - *run_start);
    if (!physical) return std::unexpected(invalid("content physical offset overflow"));
    const auto physical_end = checked_add(*physical, to - from);
    const BlockAccounting& alloc = run.allocation;
    // The whole run must be aligned and allocated, even if the request needs a few of its bytes.
    // The bound on physical_end also keeps the chunk offsets below from overflowing.
    if (*volume % bs != 0 || !physical_end || !volume_bytes || *physical_end > *volume_bytes ||
        alloc.allocated_blocks != run.physical_blocks || alloc.free_blocks != 0 ||
        alloc.unknown_blocks != 0)
      return std::unexpected(invalid("content run bounds/allocation"));
    // Reads in chunks so that a stop can take effect between them. A chunk lands at its distance
    // from the request's start: for a request at 4,000, a run's bytes from 4,096 on begin at index
    // 96.
    for (std::uint64_t at = 0; at < to - from; at += EXT_METADATA_CHUNK) {
      if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
      const std::uint64_t n = std::min(EXT_METADATA_CHUNK, to - from - at);
      auto piece = read_ext_metadata(*view.source, *physical + at, n, stop);
      if (!piece) return std::unexpected(piece.error());
      std::copy(
          piece->begin(), piece->end(),
          out.bytes.begin() + static_cast<std::ptrdiff_t>(from - request.logical_offset + at));
    }
    out.read_bytes += to - from;
  }
  // Catches a run list that ends before EOF, even when the requested bytes were all found.
  if (expected != *size || out.read_bytes + out.zero_bytes != request.length)
    return std::unexpected(invalid("incomplete current content coverage"));
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  out.observation_id = c->observation_id;
  // Covers the returned range with its zeros, so it equals the digest of the file only when
  // whole_file is true.
  out.digest = kld::base::sha256_hex(out.bytes);
  out.logical_offset = request.logical_offset;
  out.logical_size = *size;
  out.inode = c->inode;
  out.generation = c->generation;
  out.whole_file = request.logical_offset == 0 && *end == *size;
  return out;
}

}  // namespace kld::engine::ext
