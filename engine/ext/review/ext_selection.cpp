/*
 * Decides whether the selected row may be read and hands back a current plan, a journal plan or a
 * verdict with blockers. select_ext_observation rebuilds the scan index, binds it to the requested
 * digest, finds the row and passes a partly filled admission by value to current_path or
 * journal_path. Both of these read the volume again and look for the same object in the fresh
 * result, so a plan never rests on the index alone. Negative results take two forms: an error
 * string when evidence is absent, changed, ambiguous or unreadable, and a normal value without a
 * plan when the evidence holds but admits no read.
 */
#include "engine/ext/review/ext_selection.h"

#include <algorithm>

#include "engine/ext/inspection/ext_inspection.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

namespace {

using Result = std::expected<ExtSelection, std::string>;

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(ext_preview_refusal(reason));
}

std::unexpected<std::string> error_of(const ExtError& e) { return std::unexpected(e.message()); }

// Takes the admission by value so that everything filled in so far still reaches the caller. The
// new reason goes after blockers copied earlier, so the last entry is the one that ended the
// decision.
ExtSelection blocked(ExtPreviewAdmission admission, std::string_view blocker) {
  admission.blockers.emplace_back(blocker);
  return ExtSelection{std::move(admission), std::nullopt, std::nullopt};
}

// Needs row.inode to be set, because it is dereferenced without a test here;
// select_ext_observation checks that first. The row supplies the expected generation and length,
// and the new census must confirm both.
Result current_path(const zephrin::block::BlockSource& volume, std::uint64_t view_base,
                    const ExtScanIndex& index, const ExtScanRow& row, ExtPreviewAdmission v,
                    const StopCheck& stop) {
  v.kind = ExtAdmissionKind::Current;
  v.generation = row.current_generation;
  v.logical_bytes = row.current_logical_bytes;
  // evidence_index is a position in the directory entries: with 5 entries, 4 is the last accepted
  // value and 5 is refused.
  if (!index.directory || row.evidence_index >= index.directory->entries.size())
    return refuse("selected directory record absent");
  const ExtDirectoryName& record = index.directory->entries[row.evidence_index];
  // The order matters: current_inode is tested before its kind and allocation are read through it.
  const bool live_file = record.origin == ExtSlotOrigin::LiveRecord &&
                         record.target_state == ExtNameTargetState::LiveAllocated &&
                         record.inode_number == row.inode && record.current_inode &&
                         record.current_inode->kind == "Regular file" &&
                         record.current_inode->allocation == ExtAllocationState::Allocated;
  if (!live_file)
    return blocked(std::move(v),
                   "Only a live regular-file directory record admits current preview");

  auto sb = read_ext_superblock(volume, stop);
  if (!sb) return error_of(sb.error());
  // The result has two layers. A failed read was reported above with its own message; a successful
  // read that holds nothing ends here, and the double dereferences below rely on both tests.
  if (!*sb) return refuse("superblock absent");
  auto groups = read_group_descriptors(volume, **sb, stop);
  if (!groups) return error_of(groups.error());
  ExtInspectionRequest request;
  request.selected_inode = *row.inode;
  auto census = run_ext_inspection(volume, **sb, *groups, view_base, stop, request);
  if (!census) return error_of(census.error());

  const ExtCurrentObservation* found = nullptr;
  // Without a known generation and length nothing can be matched, so found stays null and the row
  // ends as blocked. Inode, generation and length are not enough either: the record's own path
  // must be among the candidate's paths. An inode with three paths matches if one of them is the
  // record's.
  if (row.current_generation && row.current_logical_bytes) {
    for (const ExtCurrentObservation& c : census->candidates) {
      if (c.inode == *row.inode && c.generation == *row.current_generation &&
          c.logical_bytes == *row.current_logical_bytes &&
          std::find(c.paths_display.begin(), c.paths_display.end(), record.path_display) !=
              c.paths_display.end()) {
        found = &c;
        break;
      }
    }
  }
  // The null test has to come first. A matching candidate still needs the census-wide admission,
  // its own admitted status and a layout.
  if (found == nullptr || !census->payload_read_admitted ||
      found->status != ExtReadAdmission::CurrentReadAdmitted || !found->layout) {
    // The census's reasons are copied ahead of the general one, so the verdict also shows what
    // stopped the census from admitting the read.
    v.blockers.insert(v.blockers.end(), census->blockers.begin(), census->blockers.end());
    return blocked(std::move(v), "Current owner/namespace or selected path not admitted");
  }
  // found points into the census, so its id is copied before the census is moved into the plan.
  v.observation_id = found->observation_id;
  v.current_gate_open = true;
  // Last gate before the plan exists: if it fails, the finished census is dropped and the caller
  // gets an error, not a verdict.
  if (auto b = ext_budget_error(stop); !b) return error_of(b.error());
  ExtCurrentPlan plan{std::move(**sb), std::move(*census)};
  return ExtSelection{std::move(v), std::move(plan), std::nullopt};
}

// Resolves the row to one inode version of the index, then finds that version again in a freshly
// built mapping and proves the two equal. row.inode must be set here as well.
Result journal_path(const zephrin::block::BlockSource& volume, std::uint64_t view_base,
                    const ExtScanIndex& index, const ExtScanRow& row, ExtPreviewAdmission v,
                    const StopCheck& stop) {
  v.kind = ExtAdmissionKind::Journal;
  v.generation = row.historical_generation;
  v.logical_bytes = row.historical_logical_bytes;
  if (!index.journal || !index.journal->ring || !index.journal->ring->versions)
    return refuse("journal versions absent");
  const ExtJournalVersions& versions = *index.journal->ring->versions;
  // For an inode row, evidence_index is already the position in inode_versions. For a name row it
  // is a position in names, and the linked target replaces it: name 7 with target 2 leads to
  // inode_versions[2].
  std::uint64_t version_index = row.evidence_index;
  if (row.origin == ExtScanRowOrigin::JournalNameVersion) {
    if (row.evidence_index >= versions.names.size()) return refuse("selected name absent");
    const ExtNameVersion& name = versions.names[row.evidence_index];
    if (name.match_status != ExtNameMatchStatus::LinkedInodeVersion)
      return blocked(std::move(v), "No same-transaction inode version for this name");
    // A name marked as linked but without a target contradicts itself, so this is an error and not
    // a blocker.
    if (!name.target_version_index) return refuse("selected linked version absent");
    version_index = *name.target_version_index;
  }
  if (version_index >= versions.inode_versions.size())
    return refuse("selected journal inode absent");
  const ExtInodeVersion& iv = versions.inode_versions[version_index];
  // For a name row this also proves that the row shows the sequence, generation and length of the
  // version it links to.
  const bool exact = iv.kind == "Regular file" && iv.inode == *row.inode &&
                     row.sequence == iv.sequence && row.historical_generation == iv.generation &&
                     row.historical_logical_bytes == iv.logical_bytes;
  if (!exact)
    return blocked(std::move(v),
                   "Only the exact observed regular-file journal version is supported");

  auto set = build_ext_observations(
      volume, view_base, static_cast<std::uint32_t>(ExtObservationScope::JournalFileExternal),
      *row.inode, stop);
  if (!set) return error_of(set.error());
  const HistoricalFileMapping* mapping = nullptr;
  // A borrowed pointer into set; it and match are used only before set is moved into the plan.
  if (set->journal && set->journal->ring) mapping = set->journal->ring->file_mappings.get();
  if (mapping == nullptr) return blocked(std::move(v), "Journal mapping report unavailable");
  if (!set->owner_census || !set->owner_census->census_complete ||
      !mapping->current_census_complete || mapping->external_mode != true)
    return blocked(std::move(v), "Current owner census incomplete");

  const MappedVersion* match = nullptr;
  // The loop goes on after a hit on purpose: a second version with the same inode, sequence,
  // generation and length makes the choice ambiguous and must be refused.
  for (const MappedVersion& mv : mapping->versions) {
    if (mv.version.inode != *row.inode || mv.version.sequence != iv.sequence ||
        mv.version.generation != iv.generation || mv.version.logical_bytes != iv.logical_bytes)
      continue;
    if (match != nullptr) return refuse("selected journal version changed or ambiguous");
    match = &mv;
  }
  if (match == nullptr) return blocked(std::move(v), "Selected journal mapping unavailable");
  // The fresh run must also place the version at the same position as the index did.
  if (match->version_index != version_index)
    return refuse("selected journal version changed or ambiguous");
  // The loop compared four fields only. Comparing the canonical JSON of both versions also catches
  // a difference in the other fields that write_json emits.
  auto mapped_text = canonical_json([&](JsonOut& o) { write_json(o, match->version); });
  auto index_text = canonical_json([&](JsonOut& o) { write_json(o, iv); });
  if (!mapped_text || !index_text) return refuse("version binding");
  if (*mapped_text != *index_text) return refuse("selected journal version changed or ambiguous");

  // These are copied even when a plan follows, so an admitted journal verdict can still list
  // blockers. Whether a read is admitted shows in the plan, not in an empty list.
  v.blockers.insert(v.blockers.end(), match->blockers.begin(), match->blockers.end());
  if (!match->content_observation)
    return blocked(std::move(v), "Journal content observation unavailable");
  v.observation_id = match->content_observation->observation_id;
  // Copied, not moved, because the plan takes over the whole set, this observation included.
  v.journal = *match->content_observation;
  if (auto b = ext_budget_error(stop); !b) return error_of(b.error());
  ExtJournalPlan plan{std::move(*set)};
  return ExtSelection{std::move(v), std::nullopt, std::move(plan)};
}

}  // namespace

// The enum value is the array index, so the texts must keep the order of the enumerators, and a
// new kind needs a new text.
std::string_view ext_admission_kind_text(ExtAdmissionKind k) {
  return EXT_ADMISSION_KIND_TEXTS[static_cast<std::size_t>(k)];
}

std::expected<ExtSelection, std::string> select_ext_observation(
    const zephrin::block::BlockSource& volume, std::uint64_t view_base,
    ExtPartitionSelection partition, const ExtPreviewSelection& selection, const StopCheck& stop) {
  if (auto c = check_ext_evidence_selection(selection); !c) return std::unexpected(c.error());
  // An empty stop callback is allowed and counts as not stopped.
  if (stop && stop()) return std::unexpected(std::string(EXT_STOP_TEXT));
  auto index = build_ext_scan_index(volume, view_base, partition, stop);
  if (!index) return error_of(index.error());
  auto digest = bind_metadata_evidence(*index);
  if (!digest) return refuse(digest.error());
  // Compared before the row lookup: the requested row id was taken from an earlier document and
  // names the same row only if the evidence is unchanged.
  if (!evidence_digests_match(selection.evidence_digest, *digest))
    return refuse("metadata evidence changed; read metadata again");

  // All rows are visited so that a duplicate id is refused instead of the first one winning.
  const ExtScanRow* row = nullptr;
  for (const ExtScanRow& r : index->rows) {
    if (r.id != selection.row_id) continue;
    if (row != nullptr) return refuse("selected observation ambiguous");
    row = &r;
  }
  if (row == nullptr) return refuse("selected observation absent");

  // The identifying fields are filled before the gates below, so a blocked verdict still says
  // which volume and row it is about. kind stays Unsupported until one of the path functions sets
  // it.
  ExtPreviewAdmission v;
  v.selection = selection;
  v.volume_uuid_hex = index->superblock.uuid_hex;
  v.view_base = index->view_base;
  v.view_bytes = index->view_bytes;
  v.partition_index = index->partition_index;
  v.inode = row->inode;
  v.sequence = row->sequence;
  if (!index->owner_census || !index->owner_census->census_complete)
    return blocked(std::move(v), "Current owner census incomplete");
  // Both path functions dereference the inode, so this test must stay ahead of the switch.
  if (!row->inode) return blocked(std::move(v), "No selected inode");
  switch (row->origin) {
    case ExtScanRowOrigin::DirectoryLiveRecord:
      return current_path(volume, view_base, *index, *row, std::move(v), stop);
    case ExtScanRowOrigin::JournalNameVersion:
    case ExtScanRowOrigin::JournalInodeVersion:
      return journal_path(volume, view_base, *index, *row, std::move(v), stop);
    case ExtScanRowOrigin::DirectoryHistoricalClaim:
    case ExtScanRowOrigin::JournalCurrentDeletedSlot:
      break;
  }
  return blocked(std::move(v),
                 "Directory-only and current deleted-slot claims have no admitted historical "
                 "version");
}

// Absent values are written as null and not left out, so each verdict has the same keys. Offsets
// and lengths go out as strings, inode, generation and sequence as numbers.
void write_json(JsonOut& o, const ExtPreviewAdmission& v) {
  o.raw("{\"selection\":{\"evidence_digest\":").string(v.selection.evidence_digest);
  o.raw(",\"row_id\":").string(v.selection.row_id).raw("}");
  o.raw(",\"volume_uuid_hex\":").string(v.volume_uuid_hex);
  o.raw(",\"view_base\":").string(v.view_base);
  o.raw(",\"view_bytes\":").string(v.view_bytes);
  o.raw(",\"partition_index\":");
  write_number_or_null(o, v.partition_index);
  o.raw(",\"kind\":").string(ext_admission_kind_text(v.kind));
  o.raw(",\"inode\":");
  write_number_or_null(o, v.inode);
  o.raw(",\"generation\":");
  write_number_or_null(o, v.generation);
  o.raw(",\"sequence\":");
  write_number_or_null(o, v.sequence);
  o.raw(",\"logical_bytes\":");
  write_text_or_null(o, v.logical_bytes);
  o.raw(",\"observation_id\":");
  write_text_or_null(o, v.observation_id);
  o.raw(",\"current_gate_open\":").boolean(v.current_gate_open);
  o.raw(",\"journal\":");
  if (v.journal) {
    write_json(o, *v.journal);
  } else {
    o.null();
  }
  o.raw(",\"blockers\":");
  write_text_array(o, v.blockers);
  // Fixed text, not read from the verdict: these flags stay false even when a plan is returned and
  // current_gate_open is true.
  o.raw(
      ",\"historical_identity_proven\":false,\"recover_admitted\":false,"
      "\"session_admitted\":false,\"payload_read_admitted\":false}");
}

}  // namespace kld::engine::ext
