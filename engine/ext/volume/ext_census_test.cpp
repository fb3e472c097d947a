// The canonical JSON of the census and journal records: members in order,
// left-out members absent, nulls where a value is missing, and the same
// bytes whether written to a text or hashed.
#include "engine/ext/volume/ext_census.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "engine/ext/inspection/ext_inspection.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;
using testing::open_fixture;

TEST(ExtCensusJson, CensusMembers) {
  ExtOwnerCensus c;
  c.volume_uuid_hex = "00112233445566778899aabbccddeeff";
  c.flavor = ExtFlavor::Ext4;
  c.allocated_inodes_observed = 12;
  c.blockers = {"Overlapping physical owner claims"};
  // Initialised by position, in the order the struct declares its fields. The missing first inode
  // must come out as null beside the number 12.
  c.conflicts.push_back({std::nullopt, ExtOwnerRole::FixedMetadata, 12, ExtOwnerRole::FileData,
                         "1024", "2048", "512"});
  const std::string note(EXT_OWNER_CENSUS_NOTE);
  // Compares the whole text, so an extra, missing or moved member fails the test, and not just a
  // wrong value.
  EXPECT_EQ(testing::json_text_of(c),
            "{\"flavor\":\"Ext4\",\"volume_uuid_hex\":\"00112233445566778899aabbccddeeff\","
            "\"census_complete\":false,\"namespace_complete\":false,"
            "\"payload_read_admitted\":false,\"allocated_inodes_observed\":12,"
            "\"allocated_blocks_observed\":0,\"unclaimed_allocated_blocks\":0,"
            "\"claimed_free_blocks\":0,\"allocation_unknown_groups\":0,\"conflicts\":[{"
            "\"first_inode\":null,\"first_role\":\"FixedMetadata\",\"second_inode\":12,"
            "\"second_role\":\"FileData\",\"volume_offset\":\"1024\",\"source_offset\":\"2048\","
            "\"length\":\"512\"}],\"blockers\":[\"Overlapping physical owner claims\"],"
            "\"candidates\":[],\"historical_name_claims\":0,\"note\":\"" +
                note + "\"}");
  // A default summary is enough to make the key appear. The search text includes the member before
  // it, which pins its place as well as its presence.
  c.owner_index = ExtOwnerIndexSummary{};
  const std::string with_index = testing::json_text_of(c);
  EXPECT_NE(
      with_index.find(",\"historical_name_claims\":0,\"owner_index\":{\"indexed_volume_blocks\""),
      std::string::npos);
  EXPECT_EQ(with_index.find("historical_assessment"), std::string::npos);
  testing::expect_same_bytes_both_sinks(c);
}

TEST(ExtCensusJson, ObservationAndAssessment) {
  ExtCurrentObservation o;
  o.inode = 12;
  o.generation = 7;
  o.logical_bytes = "5";
  o.paths_display = {"/a", "/b"};
  o.links = 2;
  o.status = ExtReadAdmission::BlockedNamespace;
  // 64 characters is the length of a SHA-256 digest in hex; the encoder copies the text as it
  // stands.
  o.observation_id = std::string(64, 'a');
  EXPECT_EQ(testing::json_text_of(o),
            "{\"inode\":12,\"generation\":7,\"inode_checksum\":\"NotPresent\",\"logical_bytes\":"
            "\"5\",\"paths_display\":[\"/a\",\"/b\"],\"links\":2,\"status\":\"BlockedNamespace\","
            "\"observation_id\":\"" +
                std::string(64, 'a') + "\",\"layout\":null}");

  ExtHistoricalAssessment a;
  a.inode.number = 13;
  a.status = ExtHistoricalAssessmentStatus::RetainedInlineUnverified;
  // By position: logical offset, volume offset, source offset, length, then owner and role. The
  // four quantities are text and must appear quoted, whereas the missing inode becomes a bare
  // null.
  a.overlaps.push_back({"0", "4096", "8192", "100", std::nullopt, ExtOwnerRole::Preallocation});
  const std::string text = testing::json_text_of(a);
  // Checks just the start of the nested inode record, enough to show that it is written as an
  // object in first place.
  EXPECT_TRUE(text.starts_with("{\"inode\":{\"number\":13,\"group\":0,")) << text;
  EXPECT_NE(text.find("\"status\":\"RetainedInlineUnverified\",\"layout\":null,\"overlaps\":[{"
                      "\"logical_offset\":\"0\",\"volume_offset\":\"4096\",\"source_offset\":"
                      "\"8192\",\"length\":\"100\",\"current_inode\":null,\"current_role\":"
                      "\"Preallocation\"}],\"payload_read_admitted\":false,\"note\":"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("exact_ranges"), std::string::npos);
  // emplace() sets the optional to an empty list. The key, absent a moment ago, must now appear as
  // [] between the admission flag and the note.
  a.exact_ranges.emplace();
  EXPECT_NE(testing::json_text_of(a).find(
                "\"payload_read_admitted\":false,\"exact_ranges\":[],\"note\":"),
            std::string::npos);
  testing::expect_same_bytes_both_sinks(a);
}

TEST(ExtCensusJson, RealCensusesBothSinks) {
  // The rows cover a narrow and a wide request, a wide one with a historical selection, and a
  // second image with the default request, so both optional members are seen present and absent.
  for (const auto& [image, request] : std::vector<std::pair<std::string, ExtInspectionRequest>>{
           {"census-narrow.img", {}},
           {"census-wide.img", {0, 0, true}},
           {"census-reuse.img", {1, 14, true}},
           {"census-shared.img", {}}}) {
    auto src = open_fixture(image);
    auto sb = read_ext_superblock(*src, never_stop());
    auto groups = read_group_descriptors(*src, **sb, never_stop());
    auto c = run_ext_inspection(*src, **sb, *groups, 0, never_stop(), request);
    ASSERT_TRUE(c) << image << ": " << c.error().message();
    testing::expect_same_bytes_both_sinks(*c);
    const std::string text = testing::json_text_of(*c);
    // Comparing two booleans tests both directions: the index must be there for a wide request and
    // must be missing for any other. The assessment is tied to historical_selection in the same
    // way.
    EXPECT_EQ(text.find("\"owner_index\":") != std::string::npos, request.wide) << image;
    EXPECT_EQ(text.find("\"historical_assessment\":") != std::string::npos,
              request.historical_selection == 1)
        << image;
  }
}

TEST(ExtCensusJson, JournalRecords) {
  // Without a journal the fixed members are still written, as nulls, while transactions is left
  // out entirely.
  const std::string absent = testing::json_text_of(journal_absent_note());
  EXPECT_EQ(absent,
            "{\"status\":\"NotPresent\",\"reason\":\"Filesystem has no internal journal feature\","
            "\"inode\":null,\"mapping_method\":null,\"mapped_blocks\":null,\"mapping_nodes\":null,"
            "\"superblock\":null,\"note\":\"" +
                std::string(JOURNAL_SUPERBLOCK_NOTE) + "\"}");
  EXPECT_EQ(absent.find("transactions"), std::string::npos);

  auto src = open_fixture("journal-active.img");
  auto sb = read_ext_superblock(*src, never_stop());
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  // An active journal is a successful result with status Unsupported, not an error, which is why j
  // can be asserted and its text examined.
  auto j = inspect_ext_journal(*src, **sb, *groups, 0, never_stop(), 7, 0);
  ASSERT_TRUE(j);
  const std::string text = testing::json_text_of(*j);
  EXPECT_TRUE(text.starts_with(
      "{\"status\":\"Unsupported\",\"reason\":\"Active or error-state journal; historical "
      "inspection not admitted\",\"inode\":8,\"mapping_method\":\"ExtentTree\",\"mapped_blocks\":"))
      << text;
  // The superblock is reported even though the inspection is not admitted, so a reader still sees
  // the journal's geometry.
  EXPECT_NE(text.find(",\"superblock\":{\"block_size\":4096,\"max_blocks\":"), std::string::npos);
  EXPECT_NE(text.find("\"checksum\":\"NotPresent\",\"checksum_type\":0,\"users\":1,"
                      "\"volume_offset\":\""),
            std::string::npos);
  // Members belonging to an admitted inspection must be absent, not null or empty, when the
  // journal is refused.
  EXPECT_EQ(text.find("admission"), std::string::npos);
  EXPECT_EQ(text.find("transactions"), std::string::npos);
  // The text and the hashing sink must receive identical bytes, or a digest would not match the
  // reply it stands for.
  testing::expect_same_bytes_both_sinks(*j);
}

}  // namespace
}  // namespace kld::engine::ext
