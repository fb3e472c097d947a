#include "engine/ext/inspection/ext_inspection.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/decimal.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/journal/ext_journal_content.h"
#include "engine/ext/volume/ext_admission.h"
#include "engine/ext/volume/ext_provider.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

ExtError invalid(std::string_view reason) { return ExtError::provider(reason); }
ExtError budget(std::string_view what) { return ExtError::provider_budget(what); }

constexpr std::uint32_t RESIZE_INODE = 7;
constexpr std::uint32_t JOURNAL_INODE = 8;

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// A reserved inode that holds no file: no type, links, size, blocks, flags,
// pointers or attribute block.
bool reserved_slot_unused(std::span<const std::uint8_t> slot) {
  const auto s = kld::base::fixed<128>(slot);
  if (!s) return false;
  return s->le16<0>() == 0 && s->le16<26>() == 0 && s->le32<4>() == 0 && s->le32<108>() == 0 &&
         s->le32<28>() == 0 && s->le16<116>() == 0 && s->le32<32>() == 0 &&
         all_zero(s->bytes<40, 60>()) && s->le32<104>() == 0 && s->le16<118>() == 0;
}

bool in_reserved(std::span<const BlockRange> reserved, std::uint64_t block) {
  auto it = std::partition_point(reserved.begin(), reserved.end(),
                                 [&](const BlockRange& r) { return r.end <= block; });
  return it != reserved.end() && it->start <= block;
}

std::optional<std::span<const std::uint8_t>> bitmap_of(const ExtBlockBitmaps& bitmaps,
                                                       std::uint32_t group) {
  if (group >= bitmaps.size() || !bitmaps[group]) return std::nullopt;
  return std::span<const std::uint8_t>(*bitmaps[group]);
}

bool mapping_admitted(const ExtInodeMapping& m) {
  return m.status == ExtProvenanceStatus::ResolvedMetadata &&
         m.provenance == ExtMappingProvenance::LiveAllocated && m.logical_coverage_complete &&
         m.live_allocation_consistent == true;
}

struct Staged {
  ExtInodeRecord inode;
  ExtInodeMapping mapping;
};

class Inspection {
 public:
  Inspection(const zephrin::block::BlockSource& volume, const ExtSuperblock& sb,
             const ExtGroupSet& groups, std::uint64_t view_base, const StopCheck& stop,
             const ExtInspectionRequest& request, ExtJournalRequest* journal)
      : volume_(volume),
        sb_(sb),
        groups_(groups),
        base_(view_base),
        stop_(stop),
        request_(request),
        journal_(journal),
        scope_(request.wide ? WIDE_INSPECTION : NARROW_INSPECTION) {}

  ExtResult<ExtOwnerCensus> run();

 private:
  ExtResult<void> admit();
  ExtResult<void> read_bitmaps();
  ExtResult<void> walk_group(std::uint32_t g);
  ExtResult<std::vector<std::uint8_t>> read_slot(std::uint32_t g, std::uint64_t index);
  ExtResult<void> inspect_inode(std::uint32_t g, std::uint32_t number,
                                std::optional<std::span<const std::uint8_t>> slot);
  ExtResult<ExtInodeMapping> map_inode(const ExtInodeRecord& inode, bool journal);
  ExtResult<void> claim_census_layout(const ExtInodeRecord& inode, std::uint32_t number,
                                      std::string_view kind, bool journal);
  ExtResult<void> check_journal_header(const ExtInodeMapping& m);
  ExtResult<void> check_journal_header_at(std::uint64_t offset, std::uint32_t mapped_blocks);
  ExtResult<void> check_claim_budget() const;
  ExtResult<void> take_census();
  ExtResult<void> take_namespace();
  ExtResult<void> build_candidates();
  ExtResult<void> inspect_journal();
  ExtResult<void> check_historical_version(MappedVersion& v);
  bool journal_volume() const { return (sb_.compat & COMPAT_HAS_JOURNAL) != 0; }
  void block(std::string text) { census_.blockers.push_back(std::move(text)); }

  const zephrin::block::BlockSource& volume_;
  const ExtSuperblock& sb_;
  const ExtGroupSet& groups_;
  std::uint64_t base_;
  const StopCheck& stop_;
  const ExtInspectionRequest& request_;
  ExtJournalRequest* journal_;
  const ExtInspectionScope& scope_;

  ExtOwnerCensus census_;
  ExtBlockBitmaps inode_bitmaps_, block_bitmaps_;
  std::vector<ExtOwnerClaim> claims_;
  std::set<std::uint32_t> directories_;
  std::map<std::uint32_t, Staged> staged_;
  std::map<std::uint32_t, std::vector<std::string>> live_paths_;
  InodePageCache cache_;
  ExtCensusLayout layout_;  // the wide scope's buffers, reused from inode to inode
  ExtInodeRecord record_;
  std::uint32_t pages_read_ = 0;
  std::uint64_t mapping_nodes_ = 0;
  std::optional<ExtOwnerIndex> index_;
  std::uint64_t journal_checks_ = 0;  // nodes, their owners, ranges and overlaps
};

void add_once(std::vector<std::string>& blockers, std::string_view text) {
  if (std::find(blockers.begin(), blockers.end(), text) == blockers.end())
    blockers.emplace_back(text);
}

ExtResult<void> Inspection::admit() {
  if (stop_()) return std::unexpected(ExtError::stopped());
  if (request_.historical_selection == 1 &&
      (request_.selected_inode < sb_.first_non_reserved_inode ||
       request_.selected_inode > sb_.inodes))
    return std::unexpected(invalid("historical inode selection outside scope"));
  if (!sb_.metadata_supported || !sb_.clean)
    return std::unexpected(ExtError::bare("EXT provider metadata gate closed"));
  if (sb_.groups > scope_.groups || sb_.inodes > scope_.inodes || sb_.block_count > scope_.blocks ||
      sb_.first_non_reserved_inode != 11 || groups_.descriptors.size() != sb_.groups)
    return std::unexpected(budget("volume geometry or reserved inode scope"));
  census_.volume_uuid_hex = sb_.uuid_hex;
  census_.flavor = sb_.flavor;
  return {};
}

ExtResult<void> Inspection::read_bitmaps() {
  for (std::uint32_t g = 0; g < sb_.groups; ++g) {
    if (stop_()) return std::unexpected(ExtError::stopped());
    const ExtGroupDescriptor& desc = groups_.descriptors[g];
    auto inodes = check_reserved_inodes_allocated(volume_, sb_, g, desc, stop_);
    if (!inodes) return std::unexpected(inodes.error());
    auto blocks = check_reserved_blocks_allocated(volume_, sb_, g, desc, groups_.reserved, stop_);
    if (!blocks) return std::unexpected(blocks.error());
    if (!*inodes || !*blocks) ++census_.allocation_unknown_groups;
    inode_bitmaps_.push_back(std::move(*inodes));
    block_bitmaps_.push_back(std::move(*blocks));
  }
  if (census_.allocation_unknown_groups > 0)
    block("Uninitialized allocation groups; no complete owner census");
  for (const BlockRange& r : groups_.reserved)
    if (auto c = add_owner_claim(claims_, sb_.block_count, sb_.first_data_block, r.start,
                                 r.end - r.start, ExtOwnerRole::FixedMetadata, std::nullopt);
        !c)
      return c;
  return check_claim_budget();
}

ExtResult<void> Inspection::check_claim_budget() const {
  if (claims_.size() > scope_.owner_claims) return std::unexpected(budget("owner claims"));
  return {};
}

ExtResult<std::vector<std::uint8_t>> Inspection::read_slot(std::uint32_t g, std::uint64_t index) {
  auto table = ext_block_offset(sb_, groups_.descriptors[g].inode_table);
  if (!table) return std::unexpected(table.error());
  const auto within = checked_mul(index, std::uint64_t{sb_.inode_size});
  const auto at = within ? checked_add(*table, *within) : std::nullopt;
  if (!at) return std::unexpected(ExtError::metadata("inode offset"));
  return read_ext_metadata(volume_, *at, sb_.inode_size, stop_);
}

ExtResult<void> Inspection::walk_group(std::uint32_t g) {
  const auto& bitmap = inode_bitmaps_[g];
  if (!bitmap) return {};
  cache_ = InodePageCache{};
  const std::uint64_t count = inodes_in_group(sb_, g);
  for (std::uint64_t index = 0; index < count; ++index) {
    if (index % 256 == 0) {
      if (auto b = ext_budget_error(stop_); !b) return b;
    }
    if (!bitmap_bit(*bitmap, index)) continue;
    if (++census_.allocated_inodes_observed > scope_.allocated_inodes)
      return std::unexpected(budget("allocated inodes"));
    const auto number =
        static_cast<std::uint32_t>(std::uint64_t{g} * sb_.inodes_per_group + index + 1);
    const bool decoded = number == 2 ||
                         (number == RESIZE_INODE && (sb_.compat & COMPAT_RESIZE_INODE) != 0) ||
                         (number == JOURNAL_INODE && journal_volume()) || number > 10;
    std::optional<std::span<const std::uint8_t>> slot;
    std::vector<std::uint8_t> direct;
    if (request_.wide) {
      auto s = read_inode_table_slot(cache_, volume_, sb_, groups_.descriptors[g], g, index,
                                     pages_read_, stop_);
      if (!s) return std::unexpected(s.error());
      slot = *s;
    } else if (!decoded) {
      auto s = read_slot(g, index);
      if (!s) return std::unexpected(s.error());
      direct = std::move(*s);
      slot = direct;
    }
    if (!decoded) {
      if (!reserved_slot_unused(*slot))
        block(fmt::format("Reserved inode {} contains unreviewed metadata/storage", number));
      continue;
    }
    if (auto r = inspect_inode(g, number, slot); !r) return r;
  }
  return {};
}

ExtResult<ExtInodeMapping> Inspection::map_inode(const ExtInodeRecord& inode, bool journal) {
  const ExtMappingInputs in{
      volume_, stop_,  sb_, groups_, base_, inode.group, bitmap_of(block_bitmaps_, inode.group),
      inode,   journal};
  return journal ? admit_journal_inode_layout(in) : map_ext_inode(in);
}

ExtResult<void> Inspection::check_journal_header(const ExtInodeMapping& m) {
  if (m.runs.empty()) return std::unexpected(invalid("journal first run absent"));
  const MappingRun& first = m.runs.front();
  if (first.logical_offset != "0" || first.kind != ExtRunKind::Initialized ||
      m.mapped_blocks > JOURNAL_MAPPED_BLOCKS_MAX)
    return std::unexpected(invalid("journal header mapping outside scope"));
  if (!first.volume_offset) return std::unexpected(invalid("journal header offset absent"));
  auto offset = parse_provider_u64(*first.volume_offset);
  if (!offset) return std::unexpected(offset.error());
  return check_journal_header_at(*offset, m.mapped_blocks);
}

ExtResult<void> Inspection::check_journal_header_at(std::uint64_t offset,
                                                    std::uint32_t mapped_blocks) {
  auto bytes = read_ext_metadata(volume_, offset, sb_.block_size, stop_);
  if (!bytes) return std::unexpected(bytes.error());
  auto header =
      check_journal_superblock(*bytes, sb_.block_size, sb_.uuid, mapped_blocks, offset, base_);
  if (!header) {
    if (header.error().kind() != ExtError::Kind::Journal) return std::unexpected(header.error());
    block(fmt::format("Journal admission closed: {}", header.error().reason()));
  }
  return {};
}

ExtResult<void> Inspection::inspect_inode(std::uint32_t g, std::uint32_t number,
                                          std::optional<std::span<const std::uint8_t>> slot) {
  // The wide scope keeps no record past its claims, so one record serves every slot.
  std::optional<ExtInodeRecord> kept;
  if (request_.wide) {
    if (!slot) return std::unexpected(invalid("inode page slot absent"));
    if (auto r = decode_ext_inode_into(record_, volume_, sb_, number, groups_.descriptors[g],
                                       bitmap_of(inode_bitmaps_, g), base_, stop_, *slot);
        !r)
      return r;
  } else {
    auto decoded = decode_ext_inode(volume_, sb_, number, groups_.descriptors[g],
                                    bitmap_of(inode_bitmaps_, g), base_, stop_, slot);
    if (!decoded) return std::unexpected(decoded.error());
    kept = std::move(*decoded);
  }
  ExtInodeRecord& inode = kept ? *kept : record_;
  if (!inode.raw) return std::unexpected(invalid("allocated inode missing"));
  if (number == RESIZE_INODE) {
    auto root = validate_resize_inode(volume_, sb_, groups_.reserved, groups_.descriptors,
                                      block_bitmaps_, inode, stop_);
    if (!root) return std::unexpected(root.error());
    if (auto c = add_owner_claim(claims_, sb_.block_count, sb_.first_data_block, *root, 1,
                                 ExtOwnerRole::ResizeRoot, number);
        !c)
      return c;
    return check_claim_budget();
  }
  if (!inode.kind) return std::unexpected(invalid("inode kind unavailable"));
  const std::string kind = *inode.kind;
  if (kind != KIND_DIRECTORY && kind != KIND_REGULAR) {
    block(fmt::format("Allocated inode {} type outside audited owner scope: {}", number, kind));
    return {};
  }
  const bool journal = number == JOURNAL_INODE && journal_volume();
  if (kind == KIND_DIRECTORY && number != JOURNAL_INODE) directories_.insert(number);
  if (request_.wide) return claim_census_layout(inode, number, kind, journal);
  auto mapping = map_inode(inode, journal);
  if (!mapping) return std::unexpected(mapping.error());
  bool admitted = mapping_admitted(*mapping);
  if (admitted && journal) {
    admitted = mapping->hole_bytes == "0" && mapping->unwritten_bytes == "0" &&
               mapping->beyond_eof.empty();
    if (admitted) {
      if (auto h = check_journal_header(*mapping); !h) return h;
    }
  }
  mapping_nodes_ += mapping->mapping_nodes.size();
  if (mapping_nodes_ > scope_.mapping_nodes)
    return std::unexpected(budget("aggregate mapping nodes"));
  if (auto c = claim_inode_owners(claims_, sb_, *mapping, number, kind, journal); !c) return c;
  if (auto c = check_claim_budget(); !c) return c;
  if (!admitted)
    block(fmt::format(
        "Inode {} layout/allocation not admitted: {}", number,
        mapping->reason ? *mapping->reason : std::string("inconsistent or incomplete allocation")));
  if (admitted && kind == KIND_REGULAR && number != JOURNAL_INODE)
    staged_.emplace(number, Staged{std::move(inode), std::move(*mapping)});
  return {};
}

// The wide scope keeps no mapping: the layout stays in numbers, is claimed
// and dropped, with the same admission and blockers as a mapping.
ExtResult<void> Inspection::claim_census_layout(const ExtInodeRecord& inode, std::uint32_t number,
                                                std::string_view kind, bool journal) {
  const ExtMappingInputs in{
      volume_, stop_,  sb_, groups_, base_, inode.group, bitmap_of(block_bitmaps_, inode.group),
      inode,   journal};
  if (auto r = layout_ext_inode_in_census(in, block_bitmaps_, layout_); !r) return r;
  const SettledLayout& s = layout_.layout;
  bool admitted = census_layout_admitted(layout_);
  if (admitted && journal) {
    admitted = s.hole_bytes == 0 && s.unwritten_bytes == 0 && s.beyond_eof.empty();
    if (admitted) {
      if (s.runs.empty()) return std::unexpected(invalid("journal first run absent"));
      const LayoutRun& first = s.runs.front();
      if (first.logical_offset != 0 || first.kind != ExtRunKind::Initialized ||
          layout_.mapped_blocks > JOURNAL_MAPPED_BLOCKS_MAX)
        return std::unexpected(invalid("journal header mapping outside scope"));
      // The run was built with its volume offset checked.
      if (auto h = check_journal_header_at(first.physical * sb_.block_size, layout_.mapped_blocks);
          !h)
        return h;
    }
  }
  mapping_nodes_ += layout_.nodes.size();
  if (mapping_nodes_ > scope_.mapping_nodes)
    return std::unexpected(budget("aggregate mapping nodes"));
  if (auto c = claim_census_layout_owners(claims_, sb_, layout_, number, kind, journal); !c)
    return c;
  if (auto c = check_claim_budget(); !c) return c;
  if (!admitted)
    block(fmt::format("Inode {} layout/allocation not admitted: {}", number,
                      layout_.unavailable.empty()
                          ? std::string_view("inconsistent or incomplete allocation")
                          : layout_.unavailable));
  return {};
}

ExtResult<void> Inspection::take_census() {
  auto conflicts = compute_owner_conflicts(sb_.block_size, base_, claims_, stop_);
  if (!conflicts) return std::unexpected(conflicts.error());
  census_.conflicts = std::move(*conflicts);
  index_ = build_owner_index(claims_);
  auto summary =
      summarize_owner_index(*index_, sb_, groups_.descriptors, block_bitmaps_, pages_read_, stop_);
  if (!summary) return std::unexpected(summary.error());
  census_.allocated_blocks_observed = summary->allocated_blocks;
  census_.unclaimed_allocated_blocks = summary->unclaimed_allocated_blocks;
  census_.claimed_free_blocks = summary->claimed_free_blocks;
  if (request_.wide) census_.owner_index = *summary;
  if (!census_.conflicts.empty()) block("Overlapping physical owner claims");
  if (census_.unclaimed_allocated_blocks > 0) block("Allocated blocks with no audited owner");
  if (census_.claimed_free_blocks > 0) block("Owner claims intersect free blocks");
  census_.census_complete = census_.blockers.empty();
  return {};
}

ExtResult<void> Inspection::take_namespace() {
  auto walk = walk_live_directories(volume_, base_, sb_, groups_, stop_);
  if (!walk) return std::unexpected(walk.error());
  census_.namespace_complete = walk->live_tree_complete;
  census_.historical_name_claims = walk->historical_entries;
  // The walk starts at the root, which no record other than its dots names.
  std::set<std::uint32_t> present = collect_inode_numbers(walk->entries);
  present.insert(2);
  if (!std::includes(present.begin(), present.end(), directories_.begin(), directories_.end())) {
    census_.namespace_complete = false;
    block("Allocated directory not present in the validated namespace");
  }
  for (const ExtDirectoryName& e : walk->entries) {
    if (e.origin != ExtSlotOrigin::LiveRecord || !e.current_inode ||
        e.current_inode->kind != KIND_REGULAR)
      continue;
    if (!e.inode_number) return std::unexpected(invalid("live name without inode"));
    live_paths_[*e.inode_number].push_back(e.path_display);
  }
  if (!census_.namespace_complete) block("Current directory walk incomplete");
  for (const auto& [number, s] : staged_) {
    const auto it = live_paths_.find(number);
    const std::size_t paths = it == live_paths_.end() ? 0 : it->second.size();
    if (!s.inode.links || *s.inode.links != paths) {
      block(fmt::format("Inode {} current path/link count mismatch", number));
      census_.namespace_complete = false;
    }
  }
  return {};
}

ExtResult<void> Inspection::build_candidates() {
  for (auto& [number, s] : staged_) {
    std::vector<std::string> paths;
    if (auto it = live_paths_.find(number); it != live_paths_.end()) paths = it->second;
    std::sort(paths.begin(), paths.end());
    if (!s.inode.generation) return std::unexpected(invalid("generation absent"));
    if (!s.inode.logical_bytes) return std::unexpected(invalid("size absent"));
    if (!s.inode.links) return std::unexpected(invalid("link count absent"));
    auto id = current_observation_digest(sb_, base_, number, *s.inode.raw, &s.mapping, paths);
    if (!id) return std::unexpected(id.error());
    ExtCurrentObservation c;
    c.inode = number;
    c.generation = *s.inode.generation;
    c.inode_checksum = s.inode.checksum;
    c.logical_bytes = *s.inode.logical_bytes;
    c.paths_display = std::move(paths);
    c.links = *s.inode.links;
    c.status = !census_.census_complete     ? ExtReadAdmission::BlockedCensus
               : census_.namespace_complete ? ExtReadAdmission::CurrentReadAdmitted
                                            : ExtReadAdmission::BlockedNamespace;
    c.observation_id = std::move(*id);
    c.layout = std::move(s.mapping);
    census_.candidates.push_back(std::move(c));
  }
  return {};
}

ExtResult<ExtOwnerCensus> Inspection::run() {
  if (auto r = admit(); !r) return std::unexpected(r.error());
  if (auto r = read_bitmaps(); !r) return std::unexpected(r.error());
  for (std::uint32_t g = 0; g < sb_.groups; ++g)
    if (auto r = walk_group(g); !r) return std::unexpected(r.error());
  if (auto r = take_census(); !r) return std::unexpected(r.error());
  if (!request_.wide && census_.census_complete) {
    if (auto r = take_namespace(); !r) return std::unexpected(r.error());
  }
  census_.payload_read_admitted = census_.census_complete && census_.namespace_complete;
  if (auto r = build_candidates(); !r) return std::unexpected(r.error());
  if (journal_) {
    if (auto r = inspect_journal(); !r) return std::unexpected(r.error());
  }
  if (request_.historical_selection == 1) {
    const ExtHistoricalInputs in{
        volume_,      sb_,   groups_, inode_bitmaps_,          block_bitmaps_,
        *index_,      base_, stop_,   request_.selected_inode, census_.census_complete,
        request_.wide};
    auto assessment = assess_historical_inode(in);
    if (!assessment) return std::unexpected(assessment.error());
    census_.historical_assessment = std::move(*assessment);
  }
  if (auto b = ext_budget_error(stop_); !b) return std::unexpected(b.error());
  return std::move(census_);
}

// Each mapping node's block and each data range against today's owners and
// bitmaps; what intersects current storage becomes a blocker of the version.
ExtResult<void> Inspection::check_historical_version(MappedVersion& v) {
  if (auto b = ext_budget_error(stop_); !b) return b;
  bool node_conflict = false;
  if (v.external_evidence) {
    for (CopyCheck& n : v.external_evidence->nodes) {
      if (auto b = ext_budget_error(stop_); !b) return b;
      // A pointer the walk refused as an address names no block to look up;
      // the version is already unmapped and its node unsafe.
      if (n.status == ExtCopyCheckStatus::InvalidAddress) continue;
      const auto block = kld::base::parse_u64_decimal(n.target_fs_block);
      if (!block || *block == 0 || *block >= sb_.block_count || *block < sb_.first_data_block)
        return std::unexpected(invalid("internal historical node geometry"));
      n.current_allocation = block_allocation_state(sb_.blocks_per_group, sb_.first_data_block,
                                                    block_bitmaps_, *block);
      n.current_owners.clear();
      auto owners = owners_from_block(*index_, *block, *block + 1);
      for (const ExtOwnerClaim* c = owners.next(); c; c = owners.next()) {
        if (n.current_owners.size() >= HISTORICAL_NODE_OWNERS_MAX)
          return std::unexpected(budget("historical node owner overlaps"));
        n.current_owners.push_back({c->inode, c->role});
      }
      journal_checks_ += 1 + n.current_owners.size();
      if (journal_checks_ > JOURNAL_MAPPING_CHECKS_MAX)
        return std::unexpected(budget("aggregate journal file mapping ranges and nodes"));
      if (*n.current_allocation != ExtAllocationState::Free || !n.current_owners.empty())
        node_conflict = true;
    }
  }
  if (node_conflict) add_once(v.blockers, HISTORICAL_NODE_CONFLICT_NOTE);
  // An unmapped version has no layout to check.
  if (v.status == MappedVersionStatus::Unavailable) return {};
  const auto size = kld::base::parse_u64_decimal(v.version.logical_bytes);
  if (!size) return std::unexpected(invalid("internal offset"));
  auto ranges =
      build_historical_ranges(*index_, sb_, v.runs, *size, block_bitmaps_, base_, true, stop_);
  if (!ranges) return std::unexpected(ranges.error());
  auto overlaps = find_current_owner_overlaps(sb_.block_size, *index_, v.runs, base_, stop_);
  if (!overlaps) return std::unexpected(overlaps.error());
  journal_checks_ += ranges->size() + overlaps->size();
  if (journal_checks_ > JOURNAL_MAPPING_CHECKS_MAX)
    return std::unexpected(budget("aggregate journal file mapping ranges"));
  if (std::any_of(ranges->begin(), ranges->end(), [](const ExtHistoricalRange& r) {
        return r.state != ExtHistoricalRangeState::FreeUnverified;
      }))
    add_once(v.blockers, HISTORICAL_RANGE_CONFLICT_NOTE);
  v.current_ranges = std::move(*ranges);
  v.current_overlaps = std::move(*overlaps);
  return {};
}

ExtResult<void> Inspection::inspect_journal() {
  if (!census_.census_complete)
    return std::unexpected(
        ExtError::bare("EXT journal file mapping refused: incomplete current owner census"));
  auto journal =
      inspect_ext_journal(volume_, sb_, groups_, base_, stop_, journal_->depth, journal_->argument);
  if (!journal) return std::unexpected(journal.error());
  if (journal->ring && journal->ring->file_mappings) {
    HistoricalFileMapping mapping = *journal->ring->file_mappings;
    for (MappedVersion& v : mapping.versions)
      if (auto r = check_historical_version(v); !r) return r;
    // Every version was checked against the census proved complete above.
    mapping.current_census_complete = true;
    if (mapping.external_mode == true) {
      if (!journal->ring->versions)
        return std::unexpected(invalid("journal version evidence absent"));
      if (auto w =
              write_ext_journal_content(sb_, base_, volume_.len(), mapping,
                                        *journal->ring->versions, journal->ring->rejected, stop_);
          !w)
        return w;
    }
    journal->ring->file_mappings =
        std::make_shared<const HistoricalFileMapping>(std::move(mapping));
  }
  journal_->result = std::move(*journal);
  return {};
}

}  // namespace

ExtResult<ExtOwnerCensus> run_ext_inspection(const zephrin::block::BlockSource& volume,
                                             const ExtSuperblock& sb, const ExtGroupSet& groups,
                                             std::uint64_t view_base, const StopCheck& stop,
                                             const ExtInspectionRequest& request,
                                             ExtJournalRequest* journal) {
  return Inspection(volume, sb, groups, view_base, stop, request, journal).run();
}

ExtResult<ExtJournalFileMapping> inspect_journal_file_mapping(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, const ExtGroupSet& groups,
    std::uint64_t view_base, const StopCheck& stop, JournalDepth depth, std::uint32_t argument) {
  if (depth != 8 && depth != 9) return std::unexpected(invalid("journal file mapping selection"));
  ExtJournalRequest journal{depth, argument, std::nullopt};
  auto census = run_ext_inspection(volume, sb, groups, view_base, stop,
                                   ExtInspectionRequest{0, 0, true}, &journal);
  if (!census) return std::unexpected(census.error());
  if (!journal.result) return std::unexpected(invalid("journal mapping inspection absent"));
  return ExtJournalFileMapping{std::move(*census), std::move(*journal.result)};
}

ExtAllocationState block_allocation_state(std::uint32_t blocks_per_group,
                                          std::uint32_t first_data_block,
                                          const ExtBlockBitmaps& bitmaps, std::uint64_t block) {
  if (block < first_data_block || blocks_per_group == 0) return ExtAllocationState::Unknown;
  const std::uint64_t rel = block - first_data_block;
  const std::uint64_t group = rel / blocks_per_group;
  if (group >= bitmaps.size() || !bitmaps[group]) return ExtAllocationState::Unknown;
  return bitmap_bit(*bitmaps[group], rel - group * blocks_per_group) ? ExtAllocationState::Allocated
                                                                     : ExtAllocationState::Free;
}

bool has_nonroot_block_pointer(std::span<const std::uint8_t> raw_inode) {
  kld::base::ByteReader rd(raw_inode);
  bool set = false;
  for (std::size_t word = 0; word < 15; ++word)
    if (word != 13 && rd.le32(40 + 4 * word) != 0) set = true;
  // A slot too short to hold the pointers cannot prove them clear.
  return set || !rd.ok();
}

std::set<std::uint32_t> collect_inode_numbers(std::span<const ExtDirectoryName> records) {
  std::set<std::uint32_t> out;
  for (const ExtDirectoryName& r : records)
    if (r.origin == ExtSlotOrigin::LiveRecord && r.inode_number) out.insert(*r.inode_number);
  return out;
}

ExtResult<std::uint64_t> validate_resize_inode(const zephrin::block::BlockSource& volume,
                                               const ExtSuperblock& sb,
                                               std::span<const BlockRange> reserved,
                                               std::span<const ExtGroupDescriptor> descriptors,
                                               const ExtBlockBitmaps& block_bitmaps,
                                               const ExtInodeRecord& inode, const StopCheck& stop) {
  const auto raw = inode.raw ? kld::base::fixed<128>(*inode.raw) : std::nullopt;
  if (inode.number != RESIZE_INODE || (sb.compat & COMPAT_RESIZE_INODE) == 0 || !raw ||
      inode.kind != KIND_REGULAR || inode.links != 1 || raw->le32<32>() != 0 ||
      raw->le32<104>() != 0 || raw->le16<118>() != 0 || has_nonroot_block_pointer(*inode.raw))
    return std::unexpected(invalid("reserved resize inode shape"));
  auto state = [&](std::uint64_t block) {
    return block_allocation_state(sb.blocks_per_group, sb.first_data_block, block_bitmaps, block);
  };
  const std::uint64_t root = raw->le32<40 + 13 * 4>();
  if (root == 0 || root < sb.first_data_block || root >= sb.block_count ||
      in_reserved(reserved, root) || state(root) != ExtAllocationState::Allocated)
    return std::unexpected(invalid("resize root outside allocated non-fixed metadata scope"));

  const std::uint64_t bs = sb.block_size;
  const std::uint64_t words = bs / 4;
  const std::uint64_t d = (std::uint64_t{sb.groups} * sb.descriptor_size + bs - 1) / bs;
  const std::uint64_t r = sb.reserved_descriptor_blocks;
  if (r > 256 || d + r > words) return std::unexpected(budget("resize inode reserved GDT blocks"));
  std::vector<std::uint32_t> backups;
  for (std::uint32_t g = 1; g < sb.groups; ++g) {
    if (!group_has_backup(sb, g)) continue;
    if (backups.size() >= words) return std::unexpected(budget("resize GDT backup groups"));
    backups.push_back(g);
  }
  const std::uint64_t i_blocks =
      std::uint64_t{raw->le32<28>()} * 512 + (std::uint64_t{raw->le16<116>()} << 41);
  if (i_blocks != ((backups.size() + 1) * r + 1) * bs)
    return std::unexpected(invalid("resize inode i_blocks"));

  auto read_block = [&](std::uint64_t block) -> ExtResult<std::vector<std::uint8_t>> {
    auto offset = ext_block_offset(sb, block);
    if (!offset) return std::unexpected(offset.error());
    return read_ext_metadata(volume, *offset, bs, stop);
  };
  auto root_block = read_block(root);
  if (!root_block) return std::unexpected(root_block.error());
  kld::base::ByteReader root_words(*root_block);
  const std::uint64_t fdb = sb.first_data_block;
  for (std::uint64_t i = 0; i < words; ++i) {
    if (stop()) return std::unexpected(ExtError::stopped());
    const std::uint64_t expected = (i >= d && i < d + r) ? fdb + 1 + i : 0;
    if (root_words.le32(4 * i) != expected || !root_words.ok())
      return std::unexpected(invalid("resize root pointer differs from fixed geometry"));
  }
  for (std::uint64_t k = 0; k < r; ++k) {
    if (stop()) return std::unexpected(ExtError::stopped());
    const std::uint64_t p = fdb + 1 + d + k;
    if (!in_reserved(reserved, p) || state(p) != ExtAllocationState::Allocated)
      return std::unexpected(invalid("resize primary reservation not verified"));
    auto primary = read_block(p);
    if (!primary) return std::unexpected(primary.error());
    kld::base::ByteReader primary_words(*primary);
    for (std::uint64_t j = 0; j < words; ++j) {
      const std::uint32_t word = primary_words.le32(4 * j);
      if (!primary_words.ok())
        return std::unexpected(invalid("resize backup pointer differs from fixed geometry"));
      if (j >= backups.size()) {
        if (word != 0)
          return std::unexpected(invalid("resize backup pointer differs from fixed geometry"));
        continue;
      }
      const std::uint64_t group_start = group_start_block(sb, backups[j]);
      const std::uint64_t group_end = group_start + sb.blocks_per_group;
      const std::uint64_t backup = p + std::uint64_t{backups[j]} * sb.blocks_per_group;
      if (word != backup)
        return std::unexpected(invalid("resize backup pointer differs from fixed geometry"));
      // A block-uninitialised group has no bitmap to ask, but its superblock,
      // descriptor and reserved descriptor copies are in use by definition of
      // that flag; the group still counts as allocation-unknown in the census.
      const bool uninit_copy = backups[j] < descriptors.size() &&
                               (descriptors[backups[j]].flags & BG_BLOCK_UNINIT) != 0 &&
                               backup >= group_start && backup < group_start + 1 + d + r;
      if (!in_reserved(reserved, backup) || backup >= sb.block_count || backup >= group_end ||
          (state(backup) != ExtAllocationState::Allocated && !uninit_copy))
        return std::unexpected(invalid("resize backup reservation not verified"));
    }
  }
  return root;
}

}  // namespace kld::engine::ext
