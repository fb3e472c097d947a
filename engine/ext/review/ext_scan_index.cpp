/*
 * Builds the scan index of one EXT view: superblock and probe first, then group descriptors, the
 * inode census, the directory walk, the journal, and last the rows that list what was found. Each
 * stage needs the ones before it, and rows take their ids from the superblock and view base
 * already stored in the index. Evidence that is unsupported or incomplete still returns an index,
 * with its status and limitations saying so; failed reads, contradictory evidence, a spent row
 * budget and a requested stop return an error. The stop check is asked between stages and once per
 * item in the row loops, so a stopped scan never passes for a finished one.
 */
#include "engine/ext/review/ext_scan_index.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "engine/ext/inspection/ext_inspection.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/volume/ext_groups.h"

namespace kld::engine::ext {

namespace {

// Compared as exact text with the kind in an inode record. The journal inode rows and deleted-slot
// rows exist only for records with this kind.
constexpr std::string_view REGULAR_FILE = "Regular file";
constexpr std::string_view ROW_ID_TAG = "ext-evidence-v1:";

// Turns the stop check into a result that callers pass on, so a stop ends the build with an error
// and not with a shortened list of rows.
ExtResult<void> checkpoint(const StopCheck& stop) { return ext_budget_error(stop); }

// Today's inode records of the journal versions, by inode number.
using CurrentIndex = std::map<std::uint32_t, const ExtInodeRecord*>;

// The map points into versions.current and copies nothing, so it is usable only while that vector
// stays alive and unchanged.
ExtResult<CurrentIndex> index_current_inodes(const ExtJournalVersions& versions) {
  CurrentIndex index;
  // Records each inode number, with or without metadata, because index holds only those that have
  // it. Two observations of inode 12 are therefore refused even if the first carried no metadata;
  // which one is true could not be told.
  std::map<std::uint32_t, bool> seen;
  for (const ExtCurrentInode& c : versions.current) {
    if (!seen.emplace(c.inode, true).second)
      return std::unexpected(ExtError::metadata("duplicate current journal inode observation"));
    if (c.metadata) index.emplace(c.inode, &*c.metadata);
  }
  return index;
}

void copy_indexed_facts(const CurrentIndex& index, std::uint32_t inode, ExtScanRow& row) {
  // An inode number that is not in the map leaves the three current fields unset, and the document
  // then shows them as null.
  if (auto it = index.find(inode); it != index.end()) copy_current_inode_facts(*it->second, row);
}

ExtResult<void> add_directory_rows(const ExtScanIndex& index, const ExtDirectoryTraversal& dir,
                                   const StopCheck& stop, std::vector<ExtScanRow>& rows) {
  // n is the position in dir.entries and becomes the row's evidence_index, so a row leads straight
  // back to its entry.
  for (std::size_t n = 0; n < dir.entries.size(); ++n) {
    if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
    const ExtDirectoryName& name = dir.entries[n];
    // Anything that is not a live record is listed as a historical claim.
    auto row = new_scan_row(index,
                            name.origin == ExtSlotOrigin::LiveRecord
                                ? ExtScanRowOrigin::DirectoryLiveRecord
                                : ExtScanRowOrigin::DirectoryHistoricalClaim,
                            n);
    if (!row) return std::unexpected(row.error());
    row->inode = name.inode_number;
    row->name_display = name.name_display;
    row->path_display = name.path_display;
    // These facts come with the directory name itself, not from the journal's map, so directory
    // rows do not depend on there being a journal.
    if (const auto& now = name.current_inode) {
      row->current_allocation = now->allocation;
      row->current_generation = now->generation;
      row->current_logical_bytes = now->current_logical_bytes;
    }
    if (auto p = push_scan_row(rows, std::move(*row)); !p) return std::unexpected(p.error());
  }
  return {};
}

ExtResult<void> add_name_rows(const ExtScanIndex& index, const ExtJournalVersions& versions,
                              const CurrentIndex& current, const StopCheck& stop,
                              std::vector<ExtScanRow>& rows) {
  // One row for each journal name, linked to an inode version or not. An unlinked name keeps its
  // historical generation and size unset.
  for (std::size_t n = 0; n < versions.names.size(); ++n) {
    if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
    const ExtNameVersion& name = versions.names[n];
    auto row = new_scan_row(index, ExtScanRowOrigin::JournalNameVersion, n);
    if (!row) return std::unexpected(row.error());
    row->inode = name.inode;
    row->sequence = name.sequence;
    row->name_display = name.name_display;
    row->path_display = name.rooted_path_display;
    // These facts describe whatever uses the inode number today. They are kept apart from the
    // historical fields, because the number may have been reused since the name was written.
    copy_indexed_facts(current, name.inode, *row);
    // A link is checked again before its values are used: the index must exist, lie within
    // inode_versions, and lead to a version with the same inode, sequence and generation. A name
    // for inode 12 in sequence 5 that leads to a version from sequence 6 ends the scan with an
    // error, since the row would otherwise show another version's size.
    if (name.match_status == ExtNameMatchStatus::LinkedInodeVersion) {
      if (!name.target_version_index)
        return std::unexpected(ExtError::metadata("linked journal name lacks version index"));
      if (*name.target_version_index >= versions.inode_versions.size())
        return std::unexpected(ExtError::metadata("linked journal name index"));
      const ExtInodeVersion& v = versions.inode_versions[*name.target_version_index];
      if (v.inode != name.inode || v.sequence != name.sequence ||
          name.historical_generation != v.generation)
        return std::unexpected(ExtError::metadata("linked journal name identity disagreement"));
      row->historical_generation = v.generation;
      row->historical_logical_bytes = v.logical_bytes;
    }
    if (auto p = push_scan_row(rows, std::move(*row)); !p) return std::unexpected(p.error());
  }
  return {};
}

ExtResult<void> add_inode_rows(const ExtScanIndex& index, const ExtJournalVersions& versions,
                               const CurrentIndex& current, const StopCheck& stop,
                               std::vector<ExtScanRow>& rows) {
  for (std::size_t n = 0; n < versions.inode_versions.size(); ++n) {
    if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
    const ExtInodeVersion& v = versions.inode_versions[n];
    // Skipped versions still count in n. If version 0 is a directory and versions 1 and 2 are
    // regular files, the rows have ordinals 1 and 2, which remain valid positions in
    // inode_versions.
    if (v.kind != REGULAR_FILE) continue;
    auto row = new_scan_row(index, ExtScanRowOrigin::JournalInodeVersion, n);
    if (!row) return std::unexpected(row.error());
    row->inode = v.inode;
    row->sequence = v.sequence;
    row->historical_generation = v.generation;
    row->historical_logical_bytes = v.logical_bytes;
    copy_indexed_facts(current, v.inode, *row);
    if (auto p = push_scan_row(rows, std::move(*row)); !p) return std::unexpected(p.error());
  }
  return {};
}

ExtResult<void> add_current_rows(const ExtScanIndex& index, const ExtJournalVersions& versions,
                                 const StopCheck& stop, std::vector<ExtScanRow>& rows) {
  // Walks the vector and not the inode map, because the row needs the position of the observation
  // as its ordinal.
  for (std::size_t n = 0; n < versions.current.size(); ++n) {
    if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
    const ExtCurrentInode& c = versions.current[n];
    // The metadata test comes first, as the other two read through it. Only regular files whose
    // record claims deletion get a row.
    if (!c.metadata || !c.metadata->deleted_metadata_claim || c.metadata->kind != REGULAR_FILE)
      continue;
    auto row = new_scan_row(index, ExtScanRowOrigin::JournalCurrentDeletedSlot, n);
    if (!row) return std::unexpected(row.error());
    row->inode = c.inode;
    copy_current_inode_facts(*c.metadata, *row);
    if (auto p = push_scan_row(rows, std::move(*row)); !p) return std::unexpected(p.error());
  }
  return {};
}

// The journal part of step 13: the status the inspection leaves.
ExtResult<void> assess_journal(ExtScanIndex& index) {
  // The journal must be set before this call. When a volume has none, build_ext_scan_index stores
  // a note in its place.
  const ExtJournalInspection& j = *index.journal;
  // No case raises the status, so a PartialEvidence left by the directory walk survives a sound
  // journal. A volume without a journal adds a limitation but keeps its status.
  switch (j.status) {
    case ExtJournalMappingStatus::NotPresent:
      index.limitations.emplace_back("No internal journal; only current directory/name evidence");
      return {};
    case ExtJournalMappingStatus::Unsupported:
      index.status = ExtScanStatus::PartialEvidence;
      index.limitations.emplace_back("Internal journal admission unavailable");
      return {};
    case ExtJournalMappingStatus::ValidatedSuperblock:
      break;
  }
  // A validated journal superblock promises a ring report, so its absence is a contradiction and
  // an error, not merely partial evidence.
  if (!j.ring) return std::unexpected(ExtError::metadata("journal ring report absent"));
  if (j.ring->file_mappings)
    return std::unexpected(
        ExtError::metadata("metadata-only scan received historical mapping plan"));
  // The order of the tests matters: versions must be known to exist before its issues are read.
  // One rejected item or one issue is enough to mark the whole scan as partial.
  if (!j.ring->ring_scanned || !j.ring->rejected.empty() || !j.ring->versions ||
      !j.ring->versions->issues.empty()) {
    index.status = ExtScanStatus::PartialEvidence;
    index.limitations.emplace_back("Retained journal includes incomplete or rejected evidence");
  }
  return {};
}

}  // namespace

std::string_view ext_scan_status_text(ExtScanStatus s) {
  // The enum value is the position in the table, with no range check, so the table and the enum
  // must keep the same order.
  return EXT_SCAN_STATUS_TEXTS[static_cast<std::size_t>(s)];
}

std::string_view ext_scan_row_origin_text(ExtScanRowOrigin o) {
  // The order must follow the enum. These texts go into the hashed document, so rewording one
  // changes the evidence digest of each index that has such a row.
  static constexpr std::array<std::string_view, 5> texts = {
      "DirectoryLiveRecord", "DirectoryHistoricalClaim", "JournalNameVersion",
      "JournalInodeVersion", "JournalCurrentDeletedSlot"};
  return texts[static_cast<std::size_t>(o)];
}

std::string_view ext_scan_row_kind_text(ExtScanRowOrigin o) {
  // Both directory origins share one kind. Their ids still cannot clash, since both take their
  // ordinals from the same list of entries.
  static constexpr std::array<std::string_view, 5> texts = {
      "directory", "directory", "journal-name", "journal-inode", "journal-current"};
  return texts[static_cast<std::size_t>(o)];
}

ExtResult<ExtScanRow> new_scan_row(const ExtScanIndex& index, ExtScanRowOrigin origin,
                                   std::uint64_t ordinal) {
  // evidence_index has 32 bits. A larger ordinal is refused here, as the cast below would cut it
  // down to the position of some other item.
  if (ordinal > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ExtError::metadata("scan evidence index"));
  ExtScanRow row;
  const std::string_view kind = ext_scan_row_kind_text(origin);
  // The largest 64-bit number, 18446744073709551615, has exactly 20 digits, so the conversion
  // always fits.
  char digits[20];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), ordinal).ptr;
  // The 3 counts the colons added below; the tag brings its own. With a view base of "0",
  // directory entry 3 gets the tag, the volume's uuid_hex and then ":0:directory:3".
  row.id.reserve(ROW_ID_TAG.size() + index.superblock.uuid_hex.size() + index.view_base.size() +
                 kind.size() + static_cast<std::size_t>(end - digits) + 3);
  row.id.append(ROW_ID_TAG)
      .append(index.superblock.uuid_hex)
      .append(1, ':')
      .append(index.view_base)
      .append(1, ':')
      .append(kind)
      .append(1, ':')
      .append(digits, end);
  // The fields common to every row are now set. The caller fills in the rest, and whatever it
  // leaves alone reads as unknown.
  row.origin = origin;
  row.evidence_index = static_cast<std::uint32_t>(ordinal);
  return row;
}

ExtResult<void> push_scan_row(std::vector<ExtScanRow>& rows, ExtScanRow row) {
  // A full list makes the whole build fail; it is not cut off, so nobody mistakes the first rows
  // for all of them. The row that brings the count up to the limit is still accepted.
  if (rows.size() >= EXT_SCAN_ROW_LIMIT)
    return std::unexpected(ExtError::bare(EXT_ROW_BUDGET_REACHED));
  rows.push_back(std::move(row));
  return {};
}

void copy_current_inode_facts(const ExtInodeRecord& inode, ExtScanRow& row) {
  row.current_allocation = inode.allocation;
  row.current_generation = inode.generation;
  row.current_logical_bytes = inode.logical_bytes;
}

// Rows come in a fixed order: directory names, journal names, journal inode versions, then deleted
// slots. The order is hashed with the document, so changing it changes the digest.
ExtResult<std::vector<ExtScanRow>> build_ext_scan_rows(const ExtScanIndex& index,
                                                       const StopCheck& stop) {
  std::vector<ExtScanRow> rows;
  // At most one row per directory name and journal observation: reserved
  // once (within the row budget) so the rows are not moved as they grow.
  std::size_t expected = index.directory ? index.directory->entries.size() : 0;
  if (index.journal && index.journal->ring && index.journal->ring->versions) {
    const ExtJournalVersions& v = *index.journal->ring->versions;
    expected += v.names.size() + v.inode_versions.size() + v.current.size();
  }
  rows.reserve(std::min<std::size_t>(expected, EXT_SCAN_ROW_LIMIT));
  if (index.directory)
    if (auto r = add_directory_rows(index, *index.directory, stop, rows); !r)
      return std::unexpected(r.error());
  if (index.journal && index.journal->ring && index.journal->ring->versions) {
    const ExtJournalVersions& versions = *index.journal->ring->versions;
    // The map of today's inodes is built once and shared by the name and inode rows. Its pointers
    // stay good because the index is const here.
    auto current = index_current_inodes(versions);
    if (!current) return std::unexpected(current.error());
    if (auto r = add_name_rows(index, versions, *current, stop, rows); !r)
      return std::unexpected(r.error());
    if (auto r = add_inode_rows(index, versions, *current, stop, rows); !r)
      return std::unexpected(r.error());
    if (auto r = add_current_rows(index, versions, stop, rows); !r)
      return std::unexpected(r.error());
  }
  // The loops ask only before each item, so this catches a stop during the last one, or when there
  // was nothing to list.
  if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
  return rows;
}

ExtResult<ExtScanIndex> build_ext_scan_index(const zephrin::block::BlockSource& view,
                                             std::uint64_t view_base,
                                             ExtPartitionSelection partition,
                                             const StopCheck& stop) {
  const std::uint64_t view_bytes = view.len();
  // Written as a subtraction because view_base + view_bytes could itself wrap round. If the base
  // lies 100 below the 64-bit maximum, a view of 100 bytes passes and one of 101 is refused.
  if (view_bytes > std::numeric_limits<std::uint64_t>::max() - view_base)
    return std::unexpected(ExtError::metadata("scan view overflow"));
  if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());

  auto read = read_ext_superblock(view, stop);
  // Two different failures: the first is a read that went wrong, the second a read that worked but
  // found no EXT superblock.
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(ExtError::bare(EXT_NO_SUPERBLOCK));

  const ExtSuperblockProber prober(stop);
  const std::array<const zephrin::fs::FileSystemProbe*, 1> probes = {&prober};
  zephrin::fs::ProbeReport report = zephrin::fs::probe_filesystems(probes, view);
  // The prober was given the stop check, so the stop is looked at before the report is judged.
  // Otherwise a stopped probe could be taken for a failed recognition.
  if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
  // Just one match is accepted, and it must be EXT. The first tests also guarantee that best can
  // be read.
  if (report.matches.size() != 1 || !report.best ||
      report.best->kind != zephrin::fs::FileSystemKind::Ext)
    return std::unexpected(ExtError::bare(EXT_RECOGNITION_FAILED));

  ExtScanIndex index;
  index.probe = std::move(*report.best);
  index.superblock = std::move(**read);
  // The base and the superblock must be in place before any row is made, as both are part of the
  // row ids.
  index.view_base = decimal_text(view_base);
  index.view_bytes = decimal_text(view_bytes);
  index.partition_index = partition;
  // Added before the first early return, so each index that is returned carries it.
  index.limitations.emplace_back(EXT_SCAN_FIRST_LIMITATION);
  const ExtSuperblock& sb = index.superblock;

  // Returned as a result and not as an error: the superblock and the reasons are there to show,
  // while the census, directory, journal and rows stay empty.
  if (!sb.metadata_supported || !sb.clean) {
    index.status = ExtScanStatus::Unsupported;
    index.limitations.insert(index.limitations.end(), sb.unsupported.begin(), sb.unsupported.end());
    if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
    return index;
  }

  auto groups = read_group_descriptors(view, sb, stop);
  if (!groups) return std::unexpected(groups.error());
  index.validated_groups = static_cast<std::uint32_t>(groups->descriptors.size());

  ExtInspectionRequest request;
  request.wide = true;
  auto census = run_ext_inspection(view, sb, *groups, view_base, stop, request);
  if (!census) return std::unexpected(census.error());
  // This scan deals in metadata only. A census that admits payload reads, or brings candidates or
  // a historical assessment, breaks that rule and is refused before it is stored.
  if (census->payload_read_admitted || !census->candidates.empty() || census->historical_assessment)
    return std::unexpected(ExtError::metadata("metadata-only registry received content candidate"));
  index.owner_census = std::move(*census);
  // Without a complete census the scan ends here with what it has, so no directory or journal row
  // rests on an incomplete set of owners.
  if (!index.owner_census->census_complete) {
    index.status = ExtScanStatus::PartialEvidence;
    index.limitations.emplace_back(
        "Current owner census incomplete; directory and journal traversal refused");
    if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
    return index;
  }

  auto directory = walk_live_directories(view, view_base, sb, *groups, stop);
  if (!directory) return std::unexpected(directory.error());
  index.directory = std::move(*directory);
  // Unlike an incomplete census, an incomplete walk does not end the scan. The names that were
  // found still become rows, and the status warns that others may be missing.
  if (!index.directory->live_tree_complete || !index.directory->skipped.empty() ||
      index.directory->inode_bitmap_groups_unknown != 0) {
    index.status = ExtScanStatus::PartialEvidence;
    index.limitations.emplace_back("Current directory traversal incomplete");
  }

  if (sb.journal_present) {
    constexpr JournalDepth VERSIONS_DEPTH = 7;
    auto journal = inspect_ext_journal(view, sb, *groups, view_base, stop, VERSIONS_DEPTH, 0);
    if (!journal) return std::unexpected(journal.error());
    index.journal = std::move(*journal);
  } else {
    // Keeps index.journal set in both branches, which assess_journal relies on when it reads
    // through it.
    index.journal = journal_absent_note();
  }
  // Runs before the rows are built, so a contradictory journal report ends the scan before any row
  // is drawn from it.
  if (auto j = assess_journal(index); !j) return std::unexpected(j.error());

  auto rows = build_ext_scan_rows(index, stop);
  if (!rows) return std::unexpected(rows.error());
  // The rows were built in a vector of their own, since the builder reads the index while it
  // works; they are moved in once complete.
  index.rows = std::move(*rows);
  if (auto s = checkpoint(stop); !s) return std::unexpected(s.error());
  return index;
}

}  // namespace kld::engine::ext
