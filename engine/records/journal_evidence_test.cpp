/*
 * Checks the exact JSON text of the journal records, their round trip through object and array
 * forms, and the errors for bad lengths, unknown keys and numbers out of range. Fixtures supply
 * full values, which the tests turn into text and then edit to make each variant. The array forms
 * come from an external helper, run_oracle, and not from the code under test.
 */
#include "engine/records/journal_evidence.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/json/json_test_support.h"
#include "engine/records/records_test_support.h"

namespace kld::engine {
namespace {

using testing::error_of;
using testing::expect_forms;
using testing::name_evidence;
using testing::read_all;
using testing::scope_with_generation;
using testing::text_of;

TEST(JournalEvidence, TextsAndBothForms) {
  EXPECT_EQ(text_of(FileReference{5, 5}), "{\"record\":5,\"sequence\":5}");
  const JournalScope scope = scope_with_generation();
  EXPECT_EQ(text_of(scope),
            "{\"volume_serial\":4660,\"volume_size\":67108864,\"root\":{\"record\":5,"
            "\"sequence\":5},\"journal\":{\"record\":40,\"sequence\":1},\"coverage_start\":4096,"
            "\"coverage_end\":65536,\"retained_sha256\":\"not even hex\",\"prefix_omitted\":true,"
            "\"generation\":{\"maximum_size\":33554432,\"allocation_delta\":4194304,"
            "\"journal_id\":133325387556843263,\"lowest_valid_usn\":4096}}");
  expect_forms(scope, read_journal_scope);
  expect_forms(name_evidence(true), read_journal_name_evidence);
  expect_forms(name_evidence(false), read_journal_name_evidence);
  // 65535 is the largest sequence that fits in 16 bits.
  expect_forms(FileReference{7, 65535}, read_file_reference);

  JournalScope bare = scope;
  bare.generation.reset();
  const std::string t = text_of(bare);
  EXPECT_EQ(t.find("generation"), std::string::npos);
  EXPECT_EQ(read_all(t, read_journal_scope), bare);
  // Drops the closing brace and appends an explicit null, which must read the same as the missing
  // key.
  EXPECT_EQ(read_all(t.substr(0, t.size() - 1) + ",\"generation\":null}", read_journal_scope),
            bare);
  const auto arrays = testing::run_oracle("forms", {t});
  // Stops the test here on a wrong count, because arrays[1] is indexed next.
  ASSERT_EQ(arrays.size(), 3u);
  EXPECT_EQ(read_all(arrays[1], read_journal_scope), bare);  // 8 elements
  // Cutting at the last comma removes one whole element only because the last one is now the plain
  // boolean prefix_omitted. With a generation present, the last comma could fall inside it.
  const std::string seven = arrays[1].substr(0, arrays[1].rfind(',')) + "]";
  EXPECT_EQ(error_of(seven, read_journal_scope),
            "invalid length 7, expected struct JournalScope with 8 to 9 elements");

  JournalNameEvidence e = name_evidence(false);
  e.historical_path.reset();
  const std::string et = text_of(e);
  EXPECT_TRUE(et.starts_with("{\"scope\":null,"));
  EXPECT_NE(et.find("\"historical_path\":null"), std::string::npos);
  std::string bare_e = et;
  // Removes the opening brace along with the scope member, so the brace is put back on the next
  // line.
  bare_e.erase(0, std::string("{\"scope\":null,").size());
  bare_e = "{" + bare_e;
  // 23 is the length of the searched text: 1 for the comma, 17 for the quoted name, 1 for the
  // colon and 4 for null.
  bare_e.erase(bare_e.find(",\"historical_path\":null"), 23);
  EXPECT_EQ(read_all(bare_e, read_journal_name_evidence), e);
  const auto ea = testing::run_oracle("forms", {et}).at(1);
  // Only the final boolean is cut and both nulls stay, yet 8 elements are refused: Optional
  // members don't shorten the array form.
  EXPECT_EQ(error_of(ea.substr(0, ea.rfind(',')) + "]", read_journal_name_evidence),
            "invalid length 8, expected struct JournalNameEvidence with 9 elements");
}

TEST(JournalEvidence, ClosedAndOpenRecordsAndRanges) {
  const std::string scope = text_of(scope_with_generation());
  EXPECT_EQ(error_of(scope.substr(0, scope.size() - 1) + ",\"note\":1}", read_journal_scope),
            "unknown field `note`, expected one of `volume_serial`, `volume_size`, `root`, "
            "`journal`, `coverage_start`, `coverage_end`, `retained_sha256`, `prefix_omitted`, "
            "`generation`");
  EXPECT_EQ(read_all("{\"record\":5,\"sequence\":5,\"note\":1}", read_file_reference),
            (FileReference{5, 5}));
  EXPECT_EQ(read_all("[5,5]", read_file_reference), (FileReference{5, 5}));
  EXPECT_EQ(error_of("[5]", read_file_reference),
            "invalid length 1, expected struct FileReference with 2 elements");
  // An extra array element is an error even though an extra object key was skipped above.
  EXPECT_EQ(error_of("[5,5,0]", read_file_reference),
            "invalid length 3, expected struct FileReference with 2 elements");
  EXPECT_EQ(error_of("{\"record\":5,\"sequence\":65536}", read_file_reference),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of("{\"sequence\":1}", read_file_reference), "missing field `record`");
  std::string ev = text_of(name_evidence(false));
  // The replaced number is 2^64 - 1, exactly what -1 would become if it wrapped, so the error
  // proves that the sign is checked. The fixture must contain this number, or replace throws.
  ev.replace(ev.find("18446744073709551615"), 20, "-1");
  EXPECT_EQ(error_of(ev, read_journal_name_evidence), "invalid value: integer `-1`, expected u64");
  std::string reason = text_of(name_evidence(false));
  // 4294967296 is 2^32, one past the u32 range, and would become 0 if cut to 32 bits. 19 covers
  // the quoted key, the colon and ten digits.
  reason.replace(reason.find("\"reason\":2147484160"), 19, "\"reason\":4294967296");
  EXPECT_EQ(error_of(reason, read_journal_name_evidence),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(journal_scope_field("generation"), 8u);
  EXPECT_EQ(journal_generation_field("journal_id"), 2u);
  EXPECT_EQ(journal_name_evidence_field("directory"), 8u);
  EXPECT_FALSE(journal_name_evidence_field("note"));
}

}  // namespace
}  // namespace kld::engine
