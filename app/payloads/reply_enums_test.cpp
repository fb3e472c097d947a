// The texts the replies carry for enumerations: each table in variant order,
// exactly as the front end compares them.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "app/payloads/payloads_test_support.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_directory_block.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_owner_index.h"
#include "engine/ext/history/ext_read_report.h"
#include "engine/ext/review/ext_recovery.h"
#include "engine/ext/review/ext_requests.h"
#include "engine/ext/review/ext_scan_index.h"
#include "engine/ext/review/ext_selection.h"
#include "engine/ext/volume/ext_superblock.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/json/json_values.h"
#include "engine/reconstruct/structure.h"
#include "engine/records/fs_records.h"
#include "engine/records/scan_state.h"
#include "engine/sources/lost_partition_quota.h"
#include "engine/sources/partition_evaluation.h"
#include "engine/store/candidate_query.h"

namespace kld::app {
namespace {

using namespace kld::engine::ext;
using Texts = std::vector<std::string_view>;

// Copies a fixed-size table into a vector, so that tables of different lengths fit the same struct
// member and compare with a plain list. The views are copied but not the characters, which must
// outlive the result.
template <std::size_t N>
Texts texts(const std::array<std::string_view, N>& table) {
  return Texts(table.begin(), table.end());
}

// A field writer receives only a variant and its table, so a text's position has to be the
// variant's value. Inserting, removing or moving an entry would give later variants the wrong
// text, and this test fails on it. Spelling follows no common rule ("Ext2", "ex-fat",
// "not_saved"), so each list has to be kept literally.
TEST(ReplyEnums, EveryTableInVariantOrder) {
  // The name serves only as a label in a failure message. It need not resemble the name of the
  // table: "BitmapState" stands beside EXT_ALLOCATION_STATE_TEXTS.
  const struct {
    const char* name;
    Texts table;
    Texts expected;
  } cases[] = {
      {"BitmapState", texts(EXT_ALLOCATION_STATE_TEXTS), {"Allocated", "Free", "Unknown"}},
      {"ChecksumVerification",
       texts(EXT_CHECKSUM_STATE_TEXTS),
       {"NotPresent", "Verified", "Unverified"}},
      {"ExtFlavor", texts(EXT_FLAVOR_TEXTS), {"Ext2", "Ext3", "Ext4"}},
      {"ReconstructionFormat", texts(engine::RECONSTRUCTION_FORMAT_TEXTS), {"jpeg", "png"}},
      {"SortColumn", texts(store::SORT_COLUMN_TEXTS), {"name", "size", "modified", "taken"}},
      {"FileSystemKind",
       texts(engine::FILE_SYSTEM_KIND_TEXTS),
       {"ntfs", "fat12", "fat16", "fat32", "ex-fat", "ext", "hfs", "hfs-plus", "apfs", "unknown"}},
      {"EvidenceScope",
       texts(EXT_SCAN_STATUS_TEXTS),
       {"BoundedEvidence", "PartialEvidence", "Unsupported"}},
      {"ExtSelectionKind", texts(EXT_ADMISSION_KIND_TEXTS), {"Current", "Journal", "Unsupported"}},
      {"ExtRecoveryMode",
       texts(EXT_READ_MODE_TEXTS),
       {"Current", "DigestVerified", "UnverifiedSalvage"}},
      {"HistoricalReadMode",
       texts(EXT_HISTORICAL_MODE_TEXTS),
       {"DigestVerified", "UnverifiedSalvage"}},
      {"JournalInspectionStatus",
       texts(EXT_JOURNAL_STATUS_TEXTS),
       {"NotPresent", "Unsupported", "ValidatedSuperblock"}},
      {"CurrentReadStatus",
       texts(EXT_READ_ADMISSION_TEXTS),
       {"CurrentReadAdmitted", "BlockedCensus", "BlockedNamespace"}},
      {"NameRecordOrigin",
       texts(EXT_SLOT_ORIGIN_TEXTS),
       {"LiveRecord", "SlackRecord", "UnusedSlotName"}},
      {"ExtRecoveryOutcome",
       texts(EXT_RECOVERY_OUTCOME_TEXTS),
       {"CurrentCopy", "DigestMatchedCopy", "UnverifiedBundle", "NoContent"}},
      {"JournalTagChecksum",
       texts(EXT_JOURNAL_INTEGRITY_TEXTS),
       {"Unchecksummed", "Crc32cTruncatedTags", "Crc32cFullTags"}},
      {"RangeAllocationState",
       texts(EXT_HISTORICAL_RANGE_STATE_TEXTS),
       {"FreeUnverified", "CurrentAllocationConflict", "Unknown"}},
      {"VersionMatchStatus",
       texts(EXT_NAME_MATCH_TEXTS),
       {"LinkedInodeVersion", "MissingInodeVersion", "UnlinkedOrTypeConflict"}},
      {"GenerationRelation",
       texts(EXT_GENERATION_RELATION_TEXTS),
       {"DifferentGeneration", "SameNonzeroGeneration", "UnknownOrZero"}},
      {"WindowsHealthStatus",
       texts(engine::WINDOWS_HEALTH_STATUS_TEXTS),
       {"Healthy", "Warning", "Unhealthy"}},
      {"ExtMappingMethod", texts(EXT_MAPPING_METHOD_TEXTS), {"LegacyBlockMap", "ExtentTree"}},
      {"LayoutStatus", texts(EXT_PROVENANCE_STATUS_TEXTS), {"ResolvedMetadata", "Unavailable"}},
      {"LayoutProvenance",
       texts(EXT_MAPPING_PROVENANCE_TEXTS),
       {"LiveAllocated", "HistoricalInline", "Unavailable"}},
      {"CacheState",
       texts(engine::CACHE_STATE_TEXTS),
       {"not_saved", "saved", "restored", "metadata_only", "disabled", "failed"}},
      {"CacheIdentity",
       texts(engine::CACHE_IDENTITY_KIND_TEXTS),
       {"unknown", "fingerprint", "interior_samples", "split_backing", "vhd_backing",
        "vhdx_backing", "vmdk_backing", "ewf_backing", "virtual_backing", "unavailable"}},
  };
  // Comparing vectors covers length, order and spelling together, so an entry added to a table
  // fails until it is added here too. EXPECT lets the loop go on, and one run reports every table
  // that differs.
  for (const auto& c : cases) EXPECT_EQ(c.table, c.expected) << c.name;
}

// The lost-partition report's two texts come from the search itself.
TEST(ReplyEnums, LostPartitionTextsInVariantOrder) {
  // These texts are reached through functions, not through a table, so the lists are built by
  // calling them for one variant after another.
  Texts stops, relations;
  // Walks the values 0 to 7, which relies on the enumerators being contiguous from zero with
  // TableLimit as the last. A variant added after TableLimit is visited only once this bound names
  // it.
  for (int i = 0; i <= static_cast<int>(engine::DeepStopReason::TableLimit); ++i) {
    stops.push_back(engine::deep_stop_reason_text(static_cast<engine::DeepStopReason>(i)));
  }
  // The same walk over 0 to 4, with Overlapping as the last variant; the bound has to move along
  // with the enumeration here too.
  for (int i = 0; i <= static_cast<int>(engine::PartitionRelation::Overlapping); ++i) {
    relations.push_back(engine::partition_relation_text(static_cast<engine::PartitionRelation>(i)));
  }
  // The position in the list is the numeric value, so "complete_scope" belongs to 0 and
  // "table_limit" to 7.
  EXPECT_EQ(stops, (Texts{"complete_scope", "cancelled", "read_limit", "time_limit",
                          "candidate_limit", "hit_limit", "read_error", "table_limit"}));
  EXPECT_EQ(relations, (Texts{"listed", "backup_table_only", "unlisted", "nested", "overlapping"}));
}

// A member carries its own enumeration's text; an absent optional one is
// null, never an empty text.
TEST(ReplyEnums, MembersWriteTheirTextOrNull) {
  // Wraps a few members in a reply object of their own, so the enumeration fields can be tested
  // without a whole record. It opens the object, lets the callback add members and closes it with
  // end(), so a callback must not call end() itself.
  auto object = [](auto&& members) {
    return engine::encode_reply([&](engine::JsonOut& o) {
      engine::ObjectWriter w(o);
      members(w);
      return w.end();
    });
  };
  // One object mixes present and absent members, which also shows that a null leaves the commas
  // and the keys around it intact.
  testing::expect_reply_goldens({
      {"present and absent", object([](engine::ObjectWriter& w) {
         // Taken is the fourth variant and picks the fourth text, "taken".
         engine::write_enum_field(w, "sort", store::SortColumn::Taken, store::SORT_COLUMN_TEXTS);
         // The type is spelled out because an empty optional has no value from which it could be
         // deduced.
         engine::write_optional_enum_field(w, "method", std::optional<ExtMappingMethod>{},
                                           EXT_MAPPING_METHOD_TEXTS);
         // Unknown is a real variant, the third of its table, so it is written as the text
         // "Unknown". That differs from null, which says that no state was given.
         engine::write_optional_enum_field(w, "current_allocation",
                                           std::optional{ExtAllocationState::Unknown},
                                           EXT_ALLOCATION_STATE_TEXTS);
         engine::write_optional_enum_field(w, "status",
                                           std::optional<engine::WindowsHealthStatus>{},
                                           engine::WINDOWS_HEALTH_STATUS_TEXTS);
         // The fifth variant, whose text is hyphenated: "ex-fat", not "exfat".
         engine::write_enum_field(w, "filesystem", engine::FileSystemKind::ExFat,
                                  engine::FILE_SYSTEM_KIND_TEXTS);
       }),
       R"({"sort":"taken","method":null,"current_allocation":"Unknown","status":null,)"
       R"("filesystem":"ex-fat"})"},
  });
}

}  // namespace
}  // namespace kld::app
