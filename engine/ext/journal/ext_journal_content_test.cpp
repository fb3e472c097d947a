// The content observation of mapped journal versions: the two blocker lists,
// the byte counts and the read ranges split at data revokes.
#include "engine/ext/journal/ext_journal_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;
using B = ExtMappingBlocker;

// Nonzero on purpose here: with a base of 0, volume and source offsets would be equal and a mix-up
// between them would go unnoticed.
constexpr std::uint64_t BASE = 1 << 20;

// Derives the source offset from the volume offset, so ranges built here satisfy the source check.
// A case that needs a wrong source offset has to build the struct directly.
ExtHistoricalRange range(std::uint64_t logical, std::uint64_t volume, std::uint64_t length,
                         ExtHistoricalRangeState state = ExtHistoricalRangeState::FreeUnverified) {
  return {logical, volume, BASE + volume, length, state};
}

// Offset and length are optional so that a case can leave one out and reach the error for absent
// evidence.
RevokeObservation data_revoke(std::optional<std::string> offset,
                              std::optional<std::string> length) {
  RevokeObservation r;
  r.role = RevokeRole::DataBlock;
  r.target_fs_block = "100";
  r.revoke_source_offset = "0";
  r.logical_offset = std::move(offset);
  r.length = std::move(length);
  return r;
}

// A version every gate admits: linked, deleted today, same generation,
// checksummed, one free leaf node, a checksummed linked name.
struct Evidence {
  HistoricalFileMapping mapping;
  ExtJournalVersions versions;
  // The values are tied together: inode 12, generation 7 and sequence 5 recur in the current
  // inode, the version, the directory block and the name. Changing one of them alone breaks a
  // match and raises a blocker, which is what the table cases rely on.
  Evidence() {
    mapping.selected_inode = 12;
    mapping.current_census_complete = true;
    ExtInodeRecord c;
    c.number = 12;
    c.allocation = ExtAllocationState::Free;
    c.checksum = ExtChecksumState::Verified;
    c.deleted_metadata_claim = true;
    c.kind = std::string(KIND_REGULAR);
    c.links = 0;
    // Any nonzero time will do; zero would count as not deleted.
    c.deletion_time = 1'700'000'100;
    c.generation = 7;
    mapping.current = c;
    MappedVersion r;
    r.version.sequence = 5;
    r.version.integrity = ExtJournalIntegrity::Crc32cFullTags;
    r.version.inode = 12;
    r.version.generation = 7;
    r.version.kind = std::string(KIND_REGULAR);
    r.version.links = 1;
    r.version.logical_bytes = "3000";
    r.version.inode_checksum = ExtChecksumState::Verified;
    r.version.generation_relation = ExtGenerationRelation::SameNonzeroGeneration;
    r.status = MappedVersionStatus::ExternalComplete;
    r.superblock_geometry = GeometryObservation::MatchesCurrent;
    r.group_descriptor_geometry = GeometryObservation::MatchesCurrent;
    // 2048 + 952 = 3000, exactly the logical size above. Without full coverage the call would fail
    // before any observation could be examined.
    r.current_ranges = {range(0, 40'960, 2048), range(2048, 81'920, 952)};
    StructuralCoverage ev;
    ev.structural_coverage_complete = true;
    CopyCheck node;
    node.status = ExtCopyCheckStatus::CopyChecked;
    node.checksum = ExtChecksumState::Verified;
    // The blocker logic tests only whether a tag checksum is present, so the value itself is
    // arbitrary.
    node.tag_checksum = "0x00000001";
    node.current_allocation = ExtAllocationState::Free;
    ev.nodes.push_back(node);
    r.external_evidence = ev;
    // Index 0 leads to the one name below, whose own index 0 leads to the one directory version.
    // Both lists must hold these entries or the call returns an index error.
    r.same_transaction_name_indexes = {0};
    mapping.versions.push_back(r);
    ExtDirectoryVersion d;
    d.sequence = 5;
    d.block_checksum = ExtChecksumState::Verified;
    versions.directory_versions.push_back(d);
    ExtNameVersion n;
    n.sequence = 5;
    n.inode = 12;
    n.match_status = ExtNameMatchStatus::LinkedInodeVersion;
    n.historical_generation = 7;
    n.directory_version_index = 0;
    versions.names.push_back(n);
  }
  MappedVersion& version() { return mapping.versions[0]; }
  // Runs the function on this evidence and returns the observation stored in it, so the reference
  // is valid only as long as the Evidence object and its version list.
  const ExtContentObservation& observe(std::span<const ExtJournalRejection> rejected = {}) {
    auto r = write_ext_journal_content(ExtSuperblock{}, BASE, 1 << 24, mapping, versions, rejected,
                                       never_stop());
    EXPECT_TRUE(r) << r.error().message();
    // A failed call still needs something to refer to, since the method returns a reference; being
    // static, the empty observation outlives the call.
    static const ExtContentObservation none;
    return version().content_observation ? *version().content_observation : none;
  }
};

// Each case alters the fully admitted evidence and lists the blockers it expects. The comparison
// is on whole vectors, so both a surplus blocker and a changed order fail.
TEST(ExtContentObservation, BlockerTable) {
  struct Case {
    const char* name;
    std::function<void(Evidence&)> change;
    // Holds the blockers that close both gates. The next field lists only the additional salvage
    // reasons, and the loop joins the two.
    std::vector<B> digest;
    std::vector<B> salvage_only;
  };
  const std::vector<Case> cases = {
      {"everything admitted", [](Evidence&) {}, {}, {}},
      {"census incomplete",
       [](Evidence& e) { e.mapping.current_census_complete = false; },
       {B::CurrentCensusIncomplete},
       {}},
      {"inline mapping: no external evidence",
       [](Evidence& e) {
         // Losing the external evidence has two effects: the mapping counts as unavailable despite
         // its complete status, and the checksum chain over the nodes cannot be established.
         e.version().external_evidence.reset();
         e.version().status = MappedVersionStatus::InlineComplete;
       },
       {B::MappingUnavailable},
       {B::MetadataChecksumMissing}},
      {"unavailable version",
       [](Evidence& e) { e.version().status = MappedVersionStatus::Unavailable; },
       {B::MappingUnavailable},
       {B::IncompleteHistoricalVariants}},
      {"current inode still linked",
       [](Evidence& e) { e.mapping.current->links = 1; },
       {B::CurrentInodeNotFreeDeleted},
       {}},
      {"another generation today",
       [](Evidence& e) { e.mapping.current->generation = 8; },
       {B::GenerationConflict},
       {}},
      {"an issue of the inode and of the sequence",
       [](Evidence& e) {
         // Sequence 5 and inode 12 both match the version, so this one issue shows up in both
         // lists.
         e.versions.issues.push_back({5, 12, std::nullopt, "x"});
       },
       {B::HistoricalSlotIssue},
       {B::HistoricalTransactionIssue}},
      {"a contradicting superblock copy",
       [](Evidence& e) {
         // A conflict is also not a match, hence the geometry blocker in each list.
         e.version().superblock_geometry = GeometryObservation::ConflictsOrInvalid;
       },
       {B::GeometryContradiction},
       {B::HistoricalGeometryIncomplete}},
      {"no descriptor copy",
       [](Evidence& e) {
         // A copy that was not observed contradicts nothing, so the digest gate stays open.
         e.version().group_descriptor_geometry = GeometryObservation::NotObserved;
       },
       {},
       {B::HistoricalGeometryIncomplete}},
      {"an inode-table revoke",
       [](Evidence& e) {
         // Absent offsets do no harm with this role, because the range splitting skips such a
         // revoke before looking at them.
         RevokeObservation r = data_revoke(std::nullopt, std::nullopt);
         r.role = RevokeRole::InodeTable;
         e.version().observed_revokes.push_back(r);
       },
       {B::MetadataRevoke},
       {}},
      {"a competing inode and an allocated node",
       [](Evidence& e) {
         // Two separate digest blockers: the competing inode is recorded on the evidence as a
         // whole, while the allocation belongs to the node.
         e.version().external_evidence->competing_historical_inodes = {13};
         e.version().external_evidence->nodes[0].current_allocation = ExtAllocationState::Allocated;
       },
       {B::HistoricalOwnerAlias, B::ExternalNodeUnsafe},
       {}},
      {"incomplete owners and an unchecksummed node",
       [](Evidence& e) {
         // Neither change touches the digest list: the node is still copy-checked and free, it
         // merely lacks its tag checksum.
         e.version().external_evidence->incomplete_coobserved_owners = 1;
         e.version().external_evidence->nodes[0].tag_checksum.reset();
       },
       {},
       {B::IncompleteCoobservedOwners, B::MetadataChecksumMissing}},
      {"two layouts",
       [](Evidence& e) { e.version().same_generation_different_layout_seen = true; },
       {},
       {B::AlternativeLayout}},
      {"the name's directory block unchecksummed",
       [](Evidence& e) {
         // The name still matches in sequence, inode and generation; only the checksum of the
         // block holding it is gone.
         e.versions.directory_versions[0].block_checksum = ExtChecksumState::NotPresent;
       },
       {},
       {B::MissingChecksummedLinkedName}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh evidence for each case, so that no change carries over into the next.
    Evidence e;
    c.change(e);
    const ExtContentObservation& o = e.observe();
    EXPECT_EQ(o.digest_blockers, c.digest);
    // Rebuilds the expected salvage list in the order the code uses, digest blockers first.
    std::vector<B> salvage = c.digest;
    salvage.insert(salvage.end(), c.salvage_only.begin(), c.salvage_only.end());
    EXPECT_EQ(o.salvage_blockers, salvage);
    EXPECT_EQ(o.digest_mapping_gate_open, c.digest.empty());
    EXPECT_EQ(o.salvage_mapping_gate_open, salvage.empty());
    // A 32-byte digest written in hex has 64 characters.
    EXPECT_EQ(o.observation_id.size(), 64u);
    // Unavailable versions skip the range walk, so every counter must be zero although the version
    // still has ranges.
    if (e.version().status == MappedVersionStatus::Unavailable) {
      EXPECT_EQ(o.free_eligible_bytes + o.unknown_bytes + o.allocated_conflict_bytes +
                    o.revoked_free_bytes,
                0u);
    } else {
      // No case alters the ranges or adds a data revoke, so all 3000 bytes stay free and eligible
      // even with the gates closed. The counts do not depend on the blockers.
      EXPECT_EQ(o.free_eligible_bytes, 3000u);
    }
  }
  // A rejected sequence elsewhere closes only the salvage gate.
  Evidence e;
  // Sequence 9 is not the version's sequence 5; the blocker appears because a rejection of any
  // sequence counts.
  const std::vector<ExtJournalRejection> rejected = {{9, {40, 41}, "Invalid EXT journal: x"}};
  const ExtContentObservation o = e.observe(rejected);
  EXPECT_TRUE(o.digest_mapping_gate_open);
  EXPECT_FALSE(o.salvage_mapping_gate_open);
  EXPECT_EQ(o.salvage_blockers, std::vector<B>{B::RejectedJournalChain});
  // The identifier binds the evidence: another rejection list, another id.
  Evidence plain;
  // Both observations come from equal evidence and differ only in the rejection list.
  EXPECT_NE(plain.observe().observation_id, o.observation_id);
  Evidence again;
  // Two separately built but equal pieces of evidence must give the same identifier, so nothing
  // specific to one object or run may enter the document.
  EXPECT_EQ(again.observe().observation_id, Evidence().observe().observation_id);
}

// Checks the splitting directly on hand-made ranges, then the counters through the full call.
TEST(ExtContentObservation, ReadRangesAndCounts) {
  struct Case {
    const char* name;
    std::vector<ExtHistoricalRange> ranges;
    std::vector<RevokeObservation> revokes;
    std::vector<ExtVersionReadRange> pieces;
    // Empty means that success is expected and `pieces` is compared; otherwise the exact message
    // is compared and `pieces` is ignored.
    std::string error;
  };
  using S = ExtHistoricalRangeState;
  // The size is 3000 throughout. In the merge case the joined revoke [1024, 3000) is still cut at
  // 2048, because pieces never cross a range border. The revoke past EOF ends at 2048 + 1024 =
  // 3072, and the bad source offset equals the volume offset without the base added.
  const std::vector<Case> cases = {
      {"no revoke", {range(0, 4096, 3000)}, {}, {{range(0, 4096, 3000), false}}, ""},
      {"a revoke inside one range",
       {range(0, 4096, 2048), range(2048, 8192, 952, S::CurrentAllocationConflict)},
       {data_revoke("1024", "1024")},
       {{range(0, 4096, 1024), false},
        {range(1024, 5120, 1024), true},
        {range(2048, 8192, 952, S::CurrentAllocationConflict), false}},
       ""},
      {"touching revokes merge and span two ranges",
       {range(0, 4096, 2048), range(2048, 8192, 952)},
       {data_revoke("1024", "1024"), data_revoke("2048", "952")},
       {{range(0, 4096, 1024), false},
        {range(1024, 5120, 1024), true},
        {range(2048, 8192, 952), true}},
       ""},
      {"a gap",
       {range(0, 4096, 1024), range(2048, 8192, 952)},
       {},
       {},
       "Invalid EXT journal content: historical range coverage"},
      {"short of the size",
       {range(0, 4096, 2048)},
       {},
       {},
       "Invalid EXT journal content: historical range EOF mismatch"},
      {"a source offset off the view",
       {ExtHistoricalRange{0, 4096, 4096, 3000, S::FreeUnverified}},
       {},
       {},
       "Invalid EXT journal content: historical range source bounds"},
      {"a revoke without its offset",
       {range(0, 4096, 3000)},
       {data_revoke(std::nullopt, "1")},
       {},
       "Invalid EXT journal content: data revoke logical offset absent"},
      {"a revoke past EOF",
       {range(0, 4096, 3000)},
       {data_revoke("2048", "1024")},
       {},
       "Invalid EXT journal content: data revoke outside EOF"},
      {"a revoke of no bytes",
       {range(0, 4096, 3000)},
       {data_revoke("0", "0")},
       {},
       "Invalid EXT journal content: data revoke outside EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only ranges and revokes are set, as the function reads nothing else from the version.
    MappedVersion v;
    v.current_ranges = c.ranges;
    v.observed_revokes = c.revokes;
    auto got = build_version_read_ranges(v, 3000, BASE, 1 << 24, never_stop());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.pieces);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The counts follow the pieces' states.
  Evidence e;
  // The revoke covers the first half of the free range, so its 2048 bytes split into 1024 revoked
  // and 1024 eligible; the 952 unknown bytes are untouched by it.
  e.version().current_ranges = {range(0, 40'960, 2048), range(2048, 81'920, 952, S::Unknown)};
  e.version().observed_revokes = {data_revoke("0", "1024")};
  const ExtContentObservation& o = e.observe();
  EXPECT_EQ(o.revoked_free_bytes, 1024u);
  EXPECT_EQ(o.free_eligible_bytes, 1024u);
  EXPECT_EQ(o.unknown_bytes, 952u);
  EXPECT_EQ(o.allocated_conflict_bytes, 0u);
  // The prefix is 19 characters long and pins the identifier as the first key of the JSON form.
  EXPECT_EQ(testing::json_text_of(o).substr(0, 19), "{\"observation_id\":\"");
  testing::expect_same_bytes_both_sinks(o);
}

}  // namespace
}  // namespace kld::engine::ext
