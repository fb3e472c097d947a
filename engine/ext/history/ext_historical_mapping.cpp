/*
 * Maps the journal versions of one selected inode to volume runs and writes the results as JSON.
 * FileMapping::run first indexes transactions, versions and revokes, then walks the versions in
 * list order. Each version finds its transaction and slot, checks geometry, gathers revokes, is
 * mapped if it is a linked regular file, and gets its blockers last, since they read what the
 * earlier steps stored. A final pass compares the finished versions with each other. A refusal to
 * map a selected version becomes that version's reason, a refused co-observed owner is skipped,
 * and other errors end the call without a result.
 */
#include "engine/ext/history/ext_historical_mapping.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/decimal.h"
#include "engine/ext/journal/ext_journal_versions.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_metadata.h"

namespace kld::engine::ext {

namespace {

// Returned from FileMapping, this ends the whole call. Only refusals that come back from the
// mapping calls are turned into a version's reason.
ExtError refusal(std::string_view reason) { return ExtError::historical(reason); }
ExtError budget(std::string_view what) { return ExtError::historical_budget(what); }

using RevokeEntries =
    std::map<std::uint64_t,
             std::vector<std::pair<const ExtJournalTransaction*, const ExtJournalRevoke*>>>;

// The part of the file, in bytes, that one revoked data block holds. The length is below a block
// when the file ends inside that block.
struct DataExtent {
  std::uint64_t logical_offset = 0;
  std::uint64_t length = 0;
};

// State for a single call: run() moves the result out at its end, so an object must not be run
// twice. The indexes hold pointers and spans into the caller's inputs, which must stay unchanged
// and alive while it runs.
class FileMapping {
 public:
  FileMapping(const HistoricalFileInputs& in, std::uint32_t inode, bool external)
      : in_(in), selected_(inode), external_(external), bs_(in.sb.block_size) {}

  ExtResult<HistoricalFileMapping> run() {
    if (auto b = stop(); !b) return std::unexpected(b.error());
    // Both bounds are inclusive: the first non-reserved inode and the last inode of the filesystem
    // are accepted.
    if (selected_ < in_.sb.first_non_reserved_inode || selected_ > in_.sb.inodes)
      return std::unexpected(refusal("selected historical inode outside scope"));
    out_.selected_inode = selected_;
    // Left unset in inline mode, so that the JSON has no "external_mode" key at all instead of a
    // false one.
    if (external_) out_.external_mode = true;
    // The current record has to be in place before the version loop, because append_blockers reads
    // it for each version. Only the first entry for the inode counts; if it has no metadata,
    // `current` stays empty and every version gets the current-inode blocker.
    for (const auto& c : in_.versions.current) {
      if (c.inode != selected_) continue;
      if (c.metadata) out_.current = *c.metadata;
      break;
    }
    by_sequence_ = index_transactions_by_sequence(in_.transactions);
    // Turns the revokes round, from transaction -> revokes to block -> revokes, so that a lookup
    // by block finds them across all the given transactions. The map is ordered by block, which
    // the range scan in regular_file needs. Both loops bind by reference because the stored
    // pointers must point into the inputs, not at loop copies.
    for (const auto& t : in_.transactions)
      for (const auto& r : t.revokes) {
        const auto block = kld::base::parse_u64_decimal(r.target_fs_block);
        if (!block) return std::unexpected(refusal("internal revoke target"));
        revokes_[*block].emplace_back(&t, &r);
      }
    const auto& list = in_.versions.inode_versions;
    index_sequences(list);
    // The reservation is capped at the version budget, so a long list can't ask for more memory
    // than the loop below would ever fill.
    out_.versions.reserve(std::min<std::size_t>(
        MAPPED_VERSIONS_MAX, static_cast<std::size_t>(std::count_if(
                                 list.begin(), list.end(),
                                 [&](const ExtInodeVersion& v) { return v.inode == selected_; }))));
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The index handed on is the position in the full list, not among the selected versions,
      // because name records refer to versions by that position.
      if (list[i].inode != selected_) continue;
      if (auto r = version(static_cast<std::uint32_t>(i), list[i]); !r)
        return std::unexpected(r.error());
    }
    // Needs every version finished, and needs `versions` to stop growing, as it keeps pointers
    // into the elements.
    distinct_layouts();
    out_.observed_versions = static_cast<std::uint32_t>(out_.versions.size());
    if (auto b = stop(); !b) return std::unexpected(b.error());
    return std::move(out_);
  }

 private:
  ExtResult<void> stop() const { return ext_budget_error(in_.stop); }

  // The versions of each transaction lie side by side as the version stage
  // emits them; the co-observed owner checks then scan only their own
  // transaction's slice instead of every version once per selected one. A
  // sequence found in two places keeps the whole list.
  void index_sequences(std::span<const ExtInodeVersion> list) {
    // Takes one stretch of equal sequences at a time. For sequences 7, 7, 9, 7 the slices are 7 ->
    // entries 0 and 1, then 9 -> entry 2; the last 7 is already present, so its slice becomes all
    // four entries.
    std::size_t i = 0;
    while (i < list.size()) {
      std::size_t end = i + 1;
      while (end < list.size() && list[end].sequence == list[i].sequence) ++end;
      const auto [it, added] =
          sequence_slices_.try_emplace(list[i].sequence, list.subspan(i, end - i));
      // The whole list also holds other sequences, which is why inline_owners tests the sequence
      // again for each entry.
      if (!added) it->second = list;
      i = end;
    }
  }
  std::span<const ExtInodeVersion> same_sequence(std::uint32_t sequence) const {
    const auto it = sequence_slices_.find(sequence);
    return it == sequence_slices_.end() ? std::span<const ExtInodeVersion>() : it->second;
  }

  ExtResult<void> version(std::uint32_t index, const ExtInodeVersion& v) {
    if (auto b = stop(); !b) return b;
    // Tested before the work and the push: 512 versions pass, and a 513th fails the whole call
    // instead of cutting the list short.
    if (out_.versions.size() >= MAPPED_VERSIONS_MAX)
      return std::unexpected(budget("selected historical file versions"));
    const auto found = by_sequence_.find(v.sequence);
    if (found == by_sequence_.end())
      return std::unexpected(refusal("selected historical transaction absent"));
    const ExtJournalTransaction& t = *found->second;
    // A slot that can't be located is an error for the whole call, unlike a slot whose mapping is
    // refused.
    auto slot = locate_historical_inode_slot(in_.sb, in_.descriptors, in_.ring, t, v);
    if (!slot) return std::unexpected(slot.error());
    const GeometryPair g = check_historical_geometry(in_.sb, in_.descriptors, in_.ring, t, v.inode);
    MappedVersion r;
    r.version_index = index;
    r.version = v;
    r.superblock_geometry = g.superblock;
    r.group_descriptor_geometry = g.group_descriptor;
    const auto table = kld::base::parse_u64_decimal(v.target_table_block);
    if (!table) return std::unexpected(refusal("internal table target"));
    // Table and directory revokes are gathered before the geometry and file-kind tests, so
    // versions that are never mapped report them too.
    if (auto c = collect(r, *table, RevokeRole::InodeTable, std::nullopt); !c) return c;
    // A set, since several linked names may lie in one directory block; its revokes are then
    // observed once for the version, not once per name.
    std::set<std::uint64_t> directory_blocks;
    const auto& names = in_.versions.names;
    for (std::size_t j = 0; j < names.size(); ++j) {
      const ExtNameVersion& n = names[j];
      // A name counts only when it was linked to this very version in the same transaction. A name
      // linked to another version of the same inode doesn't.
      if (n.sequence != v.sequence || n.target_version_index != index ||
          n.match_status != ExtNameMatchStatus::LinkedInodeVersion)
        continue;
      r.same_transaction_name_indexes.push_back(static_cast<std::uint32_t>(j));
      // The index comes from another record, so it is checked before it is used to address the
      // directory versions.
      if (n.directory_version_index >= in_.versions.directory_versions.size())
        return std::unexpected(refusal("internal directory target"));
      const auto block = kld::base::parse_u64_decimal(
          in_.versions.directory_versions[n.directory_version_index].target_fs_block);
      if (!block) return std::unexpected(refusal("internal directory target"));
      directory_blocks.insert(*block);
    }
    for (std::uint64_t b : directory_blocks)
      if (auto c = collect(r, b, RevokeRole::DirectoryBlock, std::nullopt); !c) return c;
    const bool conflict = g.superblock == GeometryObservation::ConflictsOrInvalid ||
                          g.group_descriptor == GeometryObservation::ConflictsOrInvalid;
    // Contradicting geometry goes before the file kind: no mapping is tried and the status stays
    // Unavailable. Geometry that was merely not observed doesn't stop the mapping and only adds a
    // blocker later.
    if (conflict) {
      r.reason = "Co-observed primary filesystem geometry differs or is invalid";
      r.blockers.emplace_back("Historical geometry contradiction");
    } else if (v.kind == KIND_REGULAR && v.links != 0 && v.deletion_time == 0) {
      if (auto m = regular_file(r, v, t, *slot); !m) return m;
    } else {
      // Reached by other kinds, by versions without links and by those with a deletion time. They
      // remain in the result, unmapped, with this reason.
      r.reason = "Not a linked historical regular-file version";
    }
    // Comes after mapping and revoke collection because it reads the status, the revokes, the
    // names and the owners stored by them.
    append_blockers(r, g);
    out_.versions.push_back(std::move(r));
    return {};
  }

  ExtResult<void> regular_file(MappedVersion& r, const ExtInodeVersion& v,
                               const ExtJournalTransaction& t, std::span<const std::uint8_t> slot) {
    const auto size = kld::base::parse_u64_decimal(v.logical_bytes);
    if (!size) return std::unexpected(refusal("internal historical size"));
    // Both modes end in the same pair: a refusal, or a mapping to use when there is none.
    std::optional<ExtError> refused;
    HistoricalMapping mapping;
    if (external_) {
      const HistoricalMappingInputs mi{in_.sb,       in_.descriptors,           in_.ring,
                                       in_.reserved, same_sequence(v.sequence), in_.stop};
      auto m = check_historical_mapping(mi, t, v, slot, *size, aggregates_, r.blockers,
                                        r.external_evidence);
      // External mode reports a refusal inside a successful result, so an error here is a real
      // stop. Inline mode returns refusals as errors, which have to be told apart below.
      if (!m) return std::unexpected(m.error());
      refused = std::move(m->refusal);
      mapping = std::move(m->mapping);
    } else {
      auto m = map_historical_inline(in_.sb, in_.ring, in_.reserved, slot, *size, in_.stop);
      if (m) {
        mapping = std::move(*m);
      } else if (is_historical_refusal(m.error())) {
        refused = m.error();
      } else {
        return std::unexpected(m.error());
      }
    }
    // Runs before the refusal is acted on, so revokes of mapping nodes are reported even when the
    // mapping itself was refused.
    if (r.external_evidence) {
      std::set<std::uint64_t> handled;
      for (const CopyCheck& node : r.external_evidence->nodes) {
        if (node.status == ExtCopyCheckStatus::InvalidAddress) continue;
        if (auto b = stop(); !b) return b;
        const auto block = kld::base::parse_u64_decimal(node.target_fs_block);
        if (!block) return std::unexpected(refusal("internal node target"));
        // Two node records may name the same block; its revokes are collected once.
        if (!handled.insert(*block).second) continue;
        if (auto c = collect(r, *block, RevokeRole::MappingNode, std::nullopt); !c) return c;
      }
    }
    // Returning success keeps the version: its status stays Unavailable, and version() still adds
    // blockers and stores it.
    if (refused) {
      r.reason = refused->message();
      return {};
    }
    // Rounds up without adding to the size first, which could overflow. With 4096-byte blocks,
    // 10000 bytes give 2 + 1 = 3 blocks. The total runs over all mapped versions, so two versions
    // with the same layout count twice.
    mapped_blocks_ += *size / bs_ + (*size % bs_ != 0 ? 1 : 0);
    if (mapped_blocks_ > MAPPED_BLOCKS_MAX)
      return std::unexpected(budget("aggregate selected file mapping blocks"));
    // External mode alone doesn't make a version ExternalComplete: one that needed no node is
    // still InlineComplete.
    r.status = r.external_evidence && !r.external_evidence->nodes.empty()
                   ? MappedVersionStatus::ExternalComplete
                   : MappedVersionStatus::InlineComplete;
    r.method = mapping.method;
    r.runs = std::move(mapping.runs);
    ++out_.mapped_versions;
    // Walks only the revoked blocks inside the run, so the cost follows the revokes and not the
    // file size. A run that starts at block 100 with 3 blocks looks at keys 100 to 102.
    for (const HistoricalRun& run : r.runs) {
      const std::uint64_t first = run.volume_offset / bs_;
      for (auto it = revokes_.lower_bound(first);
           it != revokes_.end() && it->first < first + run.physical_blocks; ++it) {
        const std::uint64_t into = (it->first - first) * bs_;
        // Clips the last block to the end of the run. With 4096-byte blocks, a run of 10000 bytes
        // and its third block revoked, `into` is 8192 and the length is min(4096, 1808) = 1808.
        // The inner min keeps the unsigned subtraction from wrapping.
        const DataExtent extent{
            run.logical_offset + into,
            std::min<std::uint64_t>(bs_, run.length - std::min(run.length, into))};
        if (auto c = collect(r, it->first, RevokeRole::DataBlock, extent); !c) return c;
      }
    }
    // Comes after `runs` is set, since the owners are compared with it. In external mode
    // `other_inline_owners` stays empty.
    if (!external_) return inline_owners(r, v, t);
    return {};
  }

  // Looks for other live files and directories in the same transaction whose own inline mapping
  // claims a block of this version. Each hit is recorded by inode number and leads to a blocker;
  // it doesn't undo the mapping.
  ExtResult<void> inline_owners(MappedVersion& r, const ExtInodeVersion& v,
                                const ExtJournalTransaction& t) {
    for (const ExtInodeVersion& u : same_sequence(v.sequence)) {
      // Other versions of the selected inode are no rival owners, and inodes without links or with
      // a deletion time make no claim here.
      if (u.sequence != v.sequence || u.inode == selected_ || u.links == 0 || u.deletion_time != 0)
        continue;
      if (auto b = stop(); !b) return b;
      const GeometryPair g =
          check_historical_geometry(in_.sb, in_.descriptors, in_.ring, t, u.inode);
      // An owner seen under contradicting geometry is passed over, as its slot can't be read as
      // evidence.
      if (g.superblock == GeometryObservation::ConflictsOrInvalid ||
          g.group_descriptor == GeometryObservation::ConflictsOrInvalid)
        continue;
      auto slot = locate_historical_inode_slot(in_.sb, in_.descriptors, in_.ring, t, u);
      if (!slot) return std::unexpected(slot.error());
      const auto size = kld::base::parse_u64_decimal(u.logical_bytes);
      if (!size) return std::unexpected(refusal("internal owner size"));
      bool overlap = false;
      std::uint64_t counted = 0;
      if (u.kind == KIND_REGULAR) {
        auto m = map_historical_inline(in_.sb, in_.ring, in_.reserved, *slot, *size, in_.stop);
        if (!m) {
          // A refused owner is skipped without a trace: it can't report an overlap and isn't
          // counted. Other errors, such as a stop, still end the call.
          if (is_historical_refusal(m.error())) continue;
          return std::unexpected(m.error());
        }
        overlap = runs_overlap(r.runs, m->runs);
        counted = *size / bs_ + (*size % bs_ != 0 ? 1 : 0);
      } else if (u.kind == KIND_DIRECTORY) {
        // Directories come back as a list of blocks rather than runs, hence the different overlap
        // test and count.
        auto blocks = check_historical_directory(in_.sb, in_.ring, in_.reserved, *slot);
        if (!blocks) {
          if (is_historical_refusal(blocks.error())) continue;
          return std::unexpected(blocks.error());
        }
        overlap = blocks_in_runs(*blocks, r.runs, bs_);
        counted = blocks->size();
      } else {
        continue;
      }
      // Counted whether or not the owner overlaps, and summed over all selected versions, so an
      // owner compared with several versions is charged each time.
      owner_blocks_ += counted;
      if (owner_blocks_ > INLINE_OWNER_BLOCKS_MAX)
        return std::unexpected(budget("co-observed inline owner blocks"));
      if (overlap) r.other_inline_owners.push_back(u.inode);
    }
    return {};
  }

  // Adds one observation for each revoke of exactly this block, in whatever given transaction it
  // stands. It doesn't weigh the order of transactions; the sequence and its distance are recorded
  // instead.
  ExtResult<void> collect(MappedVersion& r, std::uint64_t block, RevokeRole role,
                          std::optional<DataExtent> extent) {
    const auto it = revokes_.find(block);
    if (it == revokes_.end()) return {};
    for (const auto& [t, revoke] : it->second) {
      if (auto b = stop(); !b) return b;
      // Counts before comparing: observation 8192 passes and the next one fails the call. A block
      // that is reached in two roles is counted in both.
      if (++revoke_observations_ > REVOKE_OBSERVATIONS_MAX)
        return std::unexpected(budget("historical file revoke observations"));
      RevokeObservation o;
      o.sequence = t->sequence;
      o.sequence_distance = t->sequence_distance;
      o.role = role;
      o.target_fs_block = decimal_text(block);
      o.revoke_journal_block = revoke->journal_block;
      o.revoke_source_offset = revoke->source_offset;
      // Only data blocks come with an extent. For the other roles both fields stay empty and are
      // written as null.
      if (extent) {
        o.logical_offset = decimal_text(extent->logical_offset);
        o.length = decimal_text(extent->length);
      }
      r.observed_revokes.push_back(std::move(o));
    }
    return {};
  }

  // Adds to blockers that may already be there from the geometry test or the external mapping, so
  // the list must not be cleared here.
  void append_blockers(MappedVersion& r, const GeometryPair& g) const {
    const ExtInodeVersion& v = r.version;
    if (g.superblock == GeometryObservation::NotObserved ||
        g.group_descriptor == GeometryObservation::NotObserved)
      r.blockers.emplace_back(
          "Co-observed primary geometry incomplete; historical geometry not independently "
          "established");
    if (v.generation_relation != ExtGenerationRelation::SameNonzeroGeneration ||
        v.other_generation_observed)
      r.blockers.emplace_back(
          "Generation unknown, differs from current, or another generation observed");
    const auto& c = out_.current;
    // All conditions must hold together; a missing current record fails at the first one, before
    // anything is read through it.
    if (!(c && c->allocation == ExtAllocationState::Free && c->deleted_metadata_claim &&
          c->kind == KIND_REGULAR))
      r.blockers.emplace_back(
          "Current inode is not a confirmed free deleted-metadata regular slot");
    if (r.same_transaction_name_indexes.empty())
      r.blockers.emplace_back("No co-observed linked name in this transaction");
    // One observation in any role is enough, including revokes of the inode table block, which
    // other inodes share.
    if (!r.observed_revokes.empty())
      r.blockers.emplace_back(
          external_
              ? "Observed revoke intersects inode table, linked directory, data or mapping-node "
                "target"
              : "Observed revoke intersects inode table, linked directory or data mapping");
    if (!r.other_inline_owners.empty()) r.blockers.emplace_back("Co-observed inline owner overlap");
    if (r.status == MappedVersionStatus::Unavailable)
      r.blockers.emplace_back(external_ ? "Complete historical mapping unavailable"
                                        : "Complete inline mapping unavailable");
  }

  // A generation retained with two layouts cannot say which one it held.
  void distinct_layouts() {
    using Layout = std::pair<const std::string*, const std::vector<HistoricalRun>*>;
    std::map<std::uint32_t, std::vector<Layout>> seen;
    for (const MappedVersion& r : out_.versions) {
      // Unmapped versions have no layout to compare, and generation 0 is left out because it can't
      // tie versions together.
      if (r.status == MappedVersionStatus::Unavailable || r.version.generation == 0) continue;
      auto& layouts = seen[r.version.generation];
      // A layout is the size text together with the runs, so equal runs with different sizes are
      // two layouts.
      const bool known = std::any_of(layouts.begin(), layouts.end(), [&](const Layout& l) {
        return *l.first == r.version.logical_bytes && *l.second == r.runs;
      });
      // Two different layouts already settle the question, so no third is stored and each
      // comparison stays short.
      if (layouts.size() < 2 && !known) layouts.emplace_back(&r.version.logical_bytes, &r.runs);
    }
    // Marks every version of an ambiguous generation, also those that couldn't be mapped
    // themselves. Only the flag and the blockers change, so the stored pointers to sizes and runs
    // stay valid.
    for (MappedVersion& r : out_.versions) {
      const auto it = seen.find(r.version.generation);
      r.same_generation_different_layout_seen =
          r.version.generation != 0 && it != seen.end() && it->second.size() >= 2;
      if (r.same_generation_different_layout_seen)
        r.blockers.emplace_back("Distinct retained layouts for the same nonzero generation");
    }
  }

  const HistoricalFileInputs& in_;
  std::uint32_t selected_;
  bool external_;
  std::uint64_t bs_;
  HistoricalFileMapping out_;
  std::map<std::uint32_t, const ExtJournalTransaction*> by_sequence_;
  std::map<std::uint32_t, std::span<const ExtInodeVersion>> sequence_slices_;
  RevokeEntries revokes_;
  // One object is passed to every external mapping of the call, so whatever it gathers carries
  // over from version to version.
  HistoricalAggregates aggregates_;
  // None of the three counters is reset between versions: the budgets bound the call, not a single
  // version.
  std::uint64_t revoke_observations_ = 0;
  std::uint64_t mapped_blocks_ = 0;
  std::uint64_t owner_blocks_ = 0;
};

}  // namespace

// These names go into the JSON, so changing one changes the output. The last enumerator leaves the
// switch and shares its text with the fallback.
std::string_view mapped_version_status_text(MappedVersionStatus s) {
  switch (s) {
    case MappedVersionStatus::InlineComplete:
      return "InlineComplete";
    case MappedVersionStatus::ExternalComplete:
      return "ExternalComplete";
    case MappedVersionStatus::Unavailable:
      break;
  }
  return "Unavailable";
}

std::string_view revoke_role_text(RevokeRole r) {
  switch (r) {
    case RevokeRole::InodeTable:
      return "InodeTable";
    case RevokeRole::DirectoryBlock:
      return "DirectoryBlock";
    case RevokeRole::DataBlock:
      return "DataBlock";
    case RevokeRole::MappingNode:
      break;
  }
  return "MappingNode";
}

// Indexed by the enumerator's value, so the texts must keep the exact order of the enum. A new
// blocker needs its text at the same position in both.
std::string_view ext_mapping_blocker_text(ExtMappingBlocker b) {
  static constexpr std::string_view TEXTS[] = {"CurrentCensusIncomplete",
                                               "MappingUnavailable",
                                               "CurrentInodeNotFreeDeleted",
                                               "GenerationConflict",
                                               "HistoricalSlotIssue",
                                               "GeometryContradiction",
                                               "MetadataRevoke",
                                               "ExternalNodeUnsafe",
                                               "HistoricalOwnerAlias",
                                               "MetadataChecksumMissing",
                                               "HistoricalGeometryIncomplete",
                                               "AlternativeLayout",
                                               "IncompleteCoobservedOwners",
                                               "MissingChecksummedLinkedName",
                                               "HistoricalTransactionIssue",
                                               "RejectedJournalChain",
                                               "IncompleteHistoricalVariants"};
  return TEXTS[static_cast<std::size_t>(b)];
}

void write_json(JsonOut& o, ExtMappingBlocker b) { o.string(ext_mapping_blocker_text(b)); }

void write_json(JsonOut& o, const ExtContentObservation& c) {
  o.raw("{\"observation_id\":").string(c.observation_id);
  o.raw(",\"digest_mapping_gate_open\":").boolean(c.digest_mapping_gate_open);
  o.raw(",\"salvage_mapping_gate_open\":").boolean(c.salvage_mapping_gate_open);
  // The key is written while the argument is evaluated, hence before the value. The writers below
  // rely on the same pattern.
  write_json_array(o.raw(",\"digest_blockers\":"), c.digest_blockers);
  write_json_array(o.raw(",\"salvage_blockers\":"), c.salvage_blockers);
  write_u64_text(o.raw(",\"free_eligible_bytes\":"), c.free_eligible_bytes);
  write_u64_text(o.raw(",\"allocated_conflict_bytes\":"), c.allocated_conflict_bytes);
  write_u64_text(o.raw(",\"unknown_bytes\":"), c.unknown_bytes);
  write_u64_text(o.raw(",\"revoked_free_bytes\":"), c.revoked_free_bytes);
  o.raw(",\"note\":").string(c.note).raw("}");
}

ExtResult<HistoricalFileMapping> map_historical_file(const HistoricalFileInputs& in,
                                                     std::uint32_t selected_inode,
                                                     bool external_mode) {
  // A fresh object for each call, so indexes and budget counters start empty.
  return FileMapping(in, selected_inode, external_mode).run();
}

void write_json(JsonOut& o, const HistoricalRun& r) {
  write_u64_text(o.raw("{\"logical_offset\":"), r.logical_offset);
  write_u64_text(o.raw(",\"volume_offset\":"), r.volume_offset);
  write_u64_text(o.raw(",\"length\":"), r.length);
  o.raw(",\"physical_blocks\":").u64(r.physical_blocks).raw("}");
}

void write_json(JsonOut& o, const RevokeObservation& r) {
  o.raw("{\"sequence\":").u64(r.sequence);
  o.raw(",\"sequence_distance\":").u64(r.sequence_distance);
  o.raw(",\"role\":").string(revoke_role_text(r.role));
  o.raw(",\"target_fs_block\":").string(r.target_fs_block);
  o.raw(",\"revoke_journal_block\":").u64(r.revoke_journal_block);
  o.raw(",\"revoke_source_offset\":").string(r.revoke_source_offset);
  write_text_or_null(o.raw(",\"logical_offset\":"), r.logical_offset);
  write_text_or_null(o.raw(",\"length\":"), r.length);
  o.raw("}");
}

// The two forms differ only in how missing external evidence is shown. The order of the keys is
// part of the output and must be kept.
void write_mapped_version(JsonOut& o, const MappedVersion& v, MappedVersionForm form) {
  o.raw("{\"version_index\":").u64(v.version_index);
  write_json(o.raw(",\"version\":"), v.version);
  o.raw(",\"status\":").string(mapped_version_status_text(v.status));
  write_text_or_null(o.raw(",\"reason\":"), v.reason);
  if (v.method) {
    o.raw(",\"method\":").string(ext_mapping_method_text(*v.method));
  } else {
    o.raw(",\"method\":null");
  }
  o.raw(",\"superblock_geometry\":").string(geometry_observation_text(v.superblock_geometry));
  o.raw(",\"group_descriptor_geometry\":")
      .string(geometry_observation_text(v.group_descriptor_geometry));
  write_json_array(o.raw(",\"runs\":"), v.runs);
  write_json(o.raw(",\"current_ranges\":"), std::span<const ExtHistoricalRange>(v.current_ranges));
  write_json_array(o.raw(",\"current_overlaps\":"), v.current_overlaps);
  write_number_array(o.raw(",\"same_transaction_name_indexes\":"),
                     std::span<const std::uint32_t>(v.same_transaction_name_indexes));
  write_json_array(o.raw(",\"observed_revokes\":"), v.observed_revokes);
  write_number_array(o.raw(",\"other_inline_owners\":"),
                     std::span<const std::uint32_t>(v.other_inline_owners));
  // With evidence present both forms are alike. Without it, Digest writes null and Document drops
  // the key.
  if (v.external_evidence) {
    write_json(o.raw(",\"external_evidence\":"), *v.external_evidence);
  } else if (form == MappedVersionForm::Digest) {
    o.raw(",\"external_evidence\":null");
  }
  o.raw(",\"same_generation_different_layout_seen\":")
      .boolean(v.same_generation_different_layout_seen);
  // Left out in both forms while unset, unlike `method` and `reason`, which are written as null.
  if (v.content_observation) write_json(o.raw(",\"content_observation\":"), *v.content_observation);
  write_text_array(o.raw(",\"blockers\":"), v.blockers);
  o.raw(",\"payload_read_admitted\":").boolean(v.payload_read_admitted).raw("}");
}

void write_json(JsonOut& o, const HistoricalFileMapping& m) {
  o.raw("{\"selected_inode\":").u64(m.selected_inode);
  // run() doesn't set these two flags or the payload flag; they keep their false defaults unless a
  // caller changes them before writing.
  o.raw(",\"current_census_complete\":").boolean(m.current_census_complete);
  o.raw(",\"history_complete\":").boolean(m.history_complete);
  o.raw(",\"payload_read_admitted\":").boolean(m.payload_read_admitted);
  write_json_or_null(o.raw(",\"current\":"), m.current);
  o.raw(",\"observed_versions\":").u64(m.observed_versions);
  o.raw(",\"mapped_versions\":").u64(m.mapped_versions);
  if (m.external_mode) o.raw(",\"external_mode\":").boolean(*m.external_mode);
  o.raw(",\"versions\":[");
  // Written by hand because each element needs the form argument. The nested versions are always
  // in digest form, so missing evidence shows as null here.
  for (std::size_t i = 0; i < m.versions.size(); ++i) {
    if (i != 0) o.raw(",");
    write_mapped_version(o, m.versions[i], MappedVersionForm::Digest);
  }
  o.raw("],\"note\":").string(m.note).raw("}");
}

}  // namespace kld::engine::ext
