/*
 * Computes, for each mapped version, the reasons that keep its two read gates closed, a SHA-sized
 * identifier over the evidence, and byte counts by range state. The write function first hashes
 * the rejected chains and gathers the unmappable generations of the whole mapping, since both feed
 * the verdict on each version. It then selects the issues and linked names touching a version,
 * derives the two blocker lists, hashes everything together, and splits the ranges at data revokes
 * to count bytes. Blockers close gates but are not errors; inconsistent evidence, such as a gap in
 * the ranges or an index out of bounds, ends the whole call with an error.
 */
#include "engine/ext/journal/ext_journal_content.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/decimal.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/volume/ext_metadata.h"

namespace kld::engine::ext {

namespace {

using Blockers = std::vector<ExtMappingBlocker>;
using B = ExtMappingBlocker;

// Half-open span [start, end) of logical file bytes, so two spans touch when one's end equals the
// other's start.
struct Interval {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Returns the data revokes as sorted, disjoint, non-touching spans. The splitting loop depends on
// that form: it moves forward only and stops at the first span beyond its range.
ExtResult<std::vector<Interval>> data_revokes(const MappedVersion& v, std::uint64_t size,
                                              const StopCheck& stop) {
  std::vector<Interval> out;
  for (const RevokeObservation& r : v.observed_revokes) {
    // Revokes with other roles need no file offset, and are handled as the MetadataRevoke blocker
    // instead.
    if (r.role != RevokeRole::DataBlock) continue;
    if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
    if (!r.logical_offset)
      return std::unexpected(journal_content_error("data revoke logical offset absent"));
    if (!r.length) return std::unexpected(journal_content_error("data revoke length absent"));
    const auto offset = kld::base::parse_u64_decimal(*r.logical_offset);
    const auto length = kld::base::parse_u64_decimal(*r.length);
    if (!offset || !length)
      return std::unexpected(journal_content_error("internal decimal evidence"));
    // The wraparound test must come before the comparison with size, because a wrapped sum would
    // look small and pass. With size 3000, a revoke at 2048 of length 952 ends exactly at EOF and
    // is accepted.
    if (*length == 0 || *offset + *length < *offset || *offset + *length > size)
      return std::unexpected(journal_content_error("data revoke outside EOF"));
    out.push_back({*offset, *offset + *length});
  }
  std::sort(out.begin(), out.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Interval> merged;
  for (const Interval& i : out) {
    // The <= also joins touching spans: [1024, 2048) and [2048, 3000) become [1024, 3000). The max
    // keeps the longer end when a span lies wholly inside the previous one.
    if (!merged.empty() && i.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, i.end);
    } else {
      merged.push_back(i);
    }
  }
  return merged;
}

// The digest list and the salvage-only list of one version.
std::pair<Blockers, Blockers> blockers_of(
    const HistoricalFileMapping& m, const MappedVersion& r,
    std::span<const ExtVersionIssue* const> issues,
    std::span<const std::pair<const ExtNameVersion*, const ExtDirectoryVersion*>> names,
    const std::set<std::uint32_t>& unavailable, bool rejected_chain) {
  // Each blocker is pushed at a fixed place, so the order of both lists is stable. That matters
  // because the lists are part of the hashed document: reordering these checks changes the
  // observation id.
  const ExtInodeVersion& v = r.version;
  const auto& c = m.current;
  Blockers digest, salvage;
  if (!m.current_census_complete) digest.push_back(B::CurrentCensusIncomplete);
  if (r.status == MappedVersionStatus::Unavailable) digest.push_back(B::MappingUnavailable);
  // All conditions must hold at once, and a missing current inode fails at the first. A deletion
  // time that is present but zero does not count as deleted.
  if (!(c && c->number == v.inode && c->allocation == ExtAllocationState::Free &&
        c->deleted_metadata_claim && c->kind == KIND_REGULAR && c->links == 0 && c->deletion_time &&
        *c->deletion_time != 0))
    digest.push_back(B::CurrentInodeNotFreeDeleted);
  // Generation zero is never accepted as a match, even when both sides are zero.
  if (!(v.generation != 0 &&
        v.generation_relation == ExtGenerationRelation::SameNonzeroGeneration && c &&
        !v.other_generation_observed && c->generation == v.generation))
    digest.push_back(B::GenerationConflict);
  if (std::any_of(issues.begin(), issues.end(),
                  [&](const ExtVersionIssue* i) { return i->inode == v.inode; }))
    digest.push_back(B::HistoricalSlotIssue);
  if (r.superblock_geometry == GeometryObservation::ConflictsOrInvalid ||
      r.group_descriptor_geometry == GeometryObservation::ConflictsOrInvalid)
    digest.push_back(B::GeometryContradiction);
  // Data revokes are left out here because they cover only some of the bytes; they split the
  // ranges and leave the gate alone.
  if (std::any_of(r.observed_revokes.begin(), r.observed_revokes.end(),
                  [](const RevokeObservation& o) { return o.role != RevokeRole::DataBlock; }))
    digest.push_back(B::MetadataRevoke);
  const auto& ev = r.external_evidence;
  // Inline owners are consulted only when external evidence exists. A version without that
  // evidence already has its digest gate closed by MappingUnavailable.
  if (ev && (!ev->competing_historical_inodes.empty() || !r.other_inline_owners.empty()))
    digest.push_back(B::HistoricalOwnerAlias);
  // Every node must be copy-checked, currently free, and without a current owner or competing
  // inode. One node failing one condition is enough to block, and the blocker is still listed
  // once.
  if (ev && (!ev->structural_coverage_complete ||
             std::any_of(ev->nodes.begin(), ev->nodes.end(), [](const CopyCheck& n) {
               return !(n.status == ExtCopyCheckStatus::CopyChecked &&
                        n.current_allocation == ExtAllocationState::Free &&
                        n.current_owners.empty() && n.competing_historical_inodes.empty());
             })))
    digest.push_back(B::ExternalNodeUnsafe);
  // The status test keeps MappingUnavailable from being listed twice, since an Unavailable version
  // already received it above.
  if (!ev && r.status != MappedVersionStatus::Unavailable) digest.push_back(B::MappingUnavailable);

  // From here on the reasons close only the salvage gate; digest-verified reading stays possible
  // with them.
  if (ev && ev->incomplete_coobserved_owners != 0) salvage.push_back(B::IncompleteCoobservedOwners);
  // The checksum chain has to be complete: journal tags, historical inode, current inode, and each
  // mapping node with its tag checksum. Missing external evidence breaks it too, so an inline
  // version gets this blocker as well as MappingUnavailable.
  if (!(v.integrity == ExtJournalIntegrity::Crc32cFullTags && c &&
        v.inode_checksum == ExtChecksumState::Verified &&
        c->checksum == ExtChecksumState::Verified && ev &&
        std::all_of(ev->nodes.begin(), ev->nodes.end(), [](const CopyCheck& n) {
          return n.checksum == ExtChecksumState::Verified && n.tag_checksum.has_value();
        })))
    salvage.push_back(B::MetadataChecksumMissing);
  // Stricter than the GeometryContradiction test: a copy that was merely not observed lands here
  // alone, while a conflicting one raises both blockers.
  if (r.superblock_geometry != GeometryObservation::MatchesCurrent ||
      r.group_descriptor_geometry != GeometryObservation::MatchesCurrent)
    salvage.push_back(B::HistoricalGeometryIncomplete);
  if (r.same_generation_different_layout_seen) salvage.push_back(B::AlternativeLayout);
  // The set spans all versions of the mapping, so a fully mapped version is blocked when another
  // one of the same generation could not be mapped.
  if (unavailable.contains(v.generation)) salvage.push_back(B::IncompleteHistoricalVariants);
  if (rejected_chain) salvage.push_back(B::RejectedJournalChain);
  if (std::any_of(issues.begin(), issues.end(),
                  [&](const ExtVersionIssue* i) { return i->sequence == v.sequence; }))
    salvage.push_back(B::HistoricalTransactionIssue);
  // One name is enough, but it must agree with the version in sequence, inode and generation, and
  // its directory block must come from the same sequence with a verified checksum.
  if (!std::any_of(names.begin(), names.end(), [&](const auto& p) {
        const ExtNameVersion& n = *p.first;
        return n.match_status == ExtNameMatchStatus::LinkedInodeVersion &&
               n.sequence == v.sequence && n.inode == v.inode &&
               n.historical_generation == v.generation && p.second->sequence == v.sequence &&
               p.second->block_checksum == ExtChecksumState::Verified;
      }))
    salvage.push_back(B::MissingChecksummedLinkedName);
  return {std::move(digest), std::move(salvage)};
}

}  // namespace

ExtError journal_content_error(std::string_view reason) {
  return ExtError::bare(fmt::format("Invalid EXT journal content: {}", reason));
}
ExtError journal_content_budget(std::string_view what) {
  return ExtError::bare(fmt::format("EXT journal content budget reached: {}", what));
}

// Walks the ranges in logical order and cuts each one at the merged revokes. Source bounds are
// checked per range before any cut, so the pieces inherit them.
ExtResult<std::vector<ExtVersionReadRange>> build_version_read_ranges(const MappedVersion& version,
                                                                      std::uint64_t size,
                                                                      std::uint64_t view_base,
                                                                      std::uint64_t view_length,
                                                                      const StopCheck& stop) {
  auto revokes = data_revokes(version, size, stop);
  if (!revokes) return std::unexpected(revokes.error());
  std::vector<ExtVersionReadRange> out;
  // The next logical byte not yet covered. Each range must start exactly here, which rules out
  // gaps, overlaps and wrong order in one comparison.
  std::uint64_t at = 0;
  for (const ExtHistoricalRange& r : version.current_ranges) {
    if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
    // Since the offset equals `at` by this point, a sum below `at` can only mean wraparound.
    if (r.logical_offset != at || r.length == 0 || r.logical_offset + r.length < at ||
        r.logical_offset + r.length > size)
      return std::unexpected(journal_content_error("historical range coverage"));
    if (r.volume_offset + r.length < r.volume_offset || r.volume_offset + r.length > view_length ||
        r.source_offset != view_base + r.volume_offset)
      return std::unexpected(journal_content_error("historical range source bounds"));
    const std::uint64_t end = r.logical_offset + r.length;
    // Appends the part [from, to) of the range, keeping its state. Empty parts are dropped, so
    // callers need not test for a revoke that starts at the current position.
    auto piece = [&](std::uint64_t from, std::uint64_t to, bool revoked) -> ExtResult<void> {
      if (from >= to) return {};
      // The limit counts the pieces of the whole version, not of one range.
      if (out.size() >= RANGE_PARTITIONS_MAX)
        return std::unexpected(journal_content_budget("range partitions"));
      ExtHistoricalRange p = r;
      // All three offsets move together. Cutting a range at logical 0, volume 4096 from byte 1024
      // gives logical 1024, volume 5120, with the source offset also up by 1024.
      const std::uint64_t shift = from - r.logical_offset;
      p.logical_offset = from;
      p.volume_offset += shift;
      p.source_offset += shift;
      p.length = to - from;
      out.push_back({p, revoked});
      return {};
    };
    std::uint64_t pos = r.logical_offset;
    // Each range scans from the first revoke again, because a revoke may span several ranges.
    // Spans ending at or before `pos` are skipped, and the max with `pos` trims one that began in
    // an earlier range.
    for (const Interval& i : *revokes) {
      if (i.end <= pos) continue;
      if (i.start >= end) break;
      if (auto p = piece(pos, std::max(pos, i.start), false); !p) return std::unexpected(p.error());
      const std::uint64_t stop_at = std::min(end, i.end);
      if (auto p = piece(std::max(pos, i.start), stop_at, true); !p)
        return std::unexpected(p.error());
      pos = stop_at;
    }
    if (auto p = piece(pos, end, false); !p) return std::unexpected(p.error());
    at = end;
  }
  // Catches ranges that stop short of the size. An empty range list passes only for size 0.
  if (at != size) return std::unexpected(journal_content_error("historical range EOF mismatch"));
  return out;
}

// Only versions that were live and had content count; an unavailable version that was already
// deleted or empty does not hold back its generation.
std::set<std::uint32_t> collect_unavailable_generations(std::span<const MappedVersion> versions) {
  std::set<std::uint32_t> out;
  for (const MappedVersion& r : versions)
    if (r.version.links != 0 && r.version.deletion_time == 0 && r.version.logical_bytes != "0" &&
        r.status == MappedVersionStatus::Unavailable)
      out.insert(r.version.generation);
  return out;
}

// The result points into `names`, so that storage must outlive it. A single bad index fails the
// whole lookup.
ExtResult<std::vector<const ExtNameVersion*>> resolve_linked_names(
    std::span<const std::uint32_t> indexes, std::span<const ExtNameVersion> names) {
  std::vector<const ExtNameVersion*> out;
  for (std::uint32_t i : indexes) {
    if (i >= names.size()) return std::unexpected(journal_content_error("linked name index"));
    out.push_back(&names[i]);
  }
  return out;
}

ExtResult<void> write_ext_journal_content(const ExtSuperblock& sb, std::uint64_t view_base,
                                          std::uint64_t view_length, HistoricalFileMapping& mapping,
                                          const ExtJournalVersions& versions,
                                          std::span<const ExtJournalRejection> rejected,
                                          const StopCheck& stop) {
  // With this excluded, adding the view base to an offset inside the view cannot wrap in the later
  // source check.
  if (view_base + view_length < view_base)
    return std::unexpected(journal_content_error("view address overflow"));
  // The rejection list is the same for every version, so it is digested once and only its hex form
  // enters each document.
  auto rejections = canonical_digest("", [&](JsonOut& o) { write_json(o, rejected); });
  if (!rejections) return std::unexpected(journal_content_error("serialize rejected chains"));
  const std::string rejections_hex = kld::base::to_hex(*rejections);
  // Must be collected before the loop, as a version can be blocked by one that comes later in the
  // list.
  const std::set<std::uint32_t> unavailable = collect_unavailable_generations(mapping.versions);
  // Results are written in place. On an error, versions already handled keep their new observation
  // and later ones keep whatever they had.
  for (MappedVersion& r : mapping.versions) {
    if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
    const ExtInodeVersion& v = r.version;
    std::vector<const ExtVersionIssue*> issues;
    // An issue counts if it names this inode in any sequence, or this sequence for any inode. The
    // two cases lead to different blockers, and one issue can raise both.
    for (const auto& i : versions.issues)
      if ((i.inode && *i.inode == v.inode) || i.sequence == v.sequence) issues.push_back(&i);
    auto linked = resolve_linked_names(r.same_transaction_name_indexes, versions.names);
    if (!linked) return std::unexpected(linked.error());
    std::vector<std::pair<const ExtNameVersion*, const ExtDirectoryVersion*>> names;
    for (const ExtNameVersion* n : *linked) {
      if (n->directory_version_index >= versions.directory_versions.size())
        return std::unexpected(journal_content_error("linked directory index"));
      names.emplace_back(n, &versions.directory_versions[n->directory_version_index]);
    }
    auto [digest, salvage_only] =
        blockers_of(mapping, r, issues, names, unavailable, !rejected.empty());
    // Cleared before serialising so that the identifier cannot depend on an observation left by an
    // earlier call.
    r.content_observation.reset();
    // The document is one JSON array whose element order is part of the identifier's meaning. The
    // tag comes first to keep it distinct from other digests, and both blocker lists come last, so
    // the verdict is bound along with the evidence.
    auto id = canonical_digest("", [&](JsonOut& o) {
      o.raw("[").string(JOURNAL_CONTENT_TAG);
      write_json(o.raw(","), sb);
      o.raw(",").u64(view_base).raw(",").u64(view_length);
      write_json_or_null(o.raw(","), mapping.current);
      write_mapped_version(o.raw(","), r, MappedVersionForm::Document);
      o.raw(",[");
      for (std::size_t i = 0; i < issues.size(); ++i) write_json(o.raw(i ? "," : ""), *issues[i]);
      o.raw("],").string(rejections_hex).raw(",[");
      for (std::size_t i = 0; i < names.size(); ++i) {
        write_json(o.raw(i ? ",[" : "["), *names[i].first);
        write_json(o.raw(","), *names[i].second);
        o.raw("]");
      }
      write_json_array(o.raw("],"), digest);
      write_json_array(o.raw(","), salvage_only);
      o.raw("]");
    });
    if (!id) return std::unexpected(journal_content_error("serialize observation"));
    ExtContentObservation c;
    c.observation_id = kld::base::to_hex(*id);
    c.digest_blockers = digest;
    // The salvage list contains every digest blocker first, then its own, so the salvage gate can
    // never be open while the digest gate is closed.
    c.salvage_blockers = digest;
    c.salvage_blockers.insert(c.salvage_blockers.end(), salvage_only.begin(), salvage_only.end());
    c.digest_mapping_gate_open = digest.empty();
    c.salvage_mapping_gate_open = digest.empty() && salvage_only.empty();
    // An unavailable version gets no range checks, and its byte counts stay at their initial
    // values.
    if (r.status != MappedVersionStatus::Unavailable) {
      const auto size = kld::base::parse_u64_decimal(v.logical_bytes);
      if (!size) return std::unexpected(journal_content_error("internal decimal evidence"));
      auto ranges = build_version_read_ranges(r, *size, view_base, view_length, stop);
      if (!ranges) return std::unexpected(ranges.error());
      for (const ExtVersionReadRange& p : *ranges) {
        switch (p.range.state) {
          // The revoke flag matters only for free bytes. Conflicting or unknown bytes are counted
          // by state even where a revoke covers them, so each piece lands in exactly one counter.
          case ExtHistoricalRangeState::FreeUnverified:
            (p.data_revoked ? c.revoked_free_bytes : c.free_eligible_bytes) += p.range.length;
            break;
          case ExtHistoricalRangeState::CurrentAllocationConflict:
            c.allocated_conflict_bytes += p.range.length;
            break;
          case ExtHistoricalRangeState::Unknown:
            c.unknown_bytes += p.range.length;
            break;
        }
      }
    }
    r.content_observation = std::move(c);
  }
  // Reports a stop that arrives during the last version, or when there are no versions to loop
  // over.
  return ext_budget_error(stop);
}

}  // namespace kld::engine::ext
