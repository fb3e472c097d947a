/*
 * Pins the JSON text of lost-partition reports and rows, on reports and candidates filled in by
 * hand, so no disk or search is involved. Whole objects are compared as compact text, which fixes
 * key order, number or text form and spelling at once. Tables of cases then vary one field at a
 * time and read back one member. The last test also ties the report's rows to the row function.
 */
#include "app/shell/lost_partition_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/payloads/payloads_test_support.h"
#include "app/shell/json_value_test_support.h"

namespace kld::app {
namespace {

using engine::JsonValue;
using engine::PartitionCandidate;
using engine::PartitionRelation;
using engine::PartitionSearchReport;
using testing::compact;
using testing::member;

// A default report still writes all eleven keys: empty lists stay as [] and zero counters as "0",
// so a reader need not handle an absent key.
TEST(LostPartReport, ASearchThatFoundNothingKeepsEveryCounterAsText) {
  PartitionSearchReport report;
  const std::string text = compact(lost_partition_report_json(report, 0));
  EXPECT_EQ(text, R"({"candidates":[],"diagnostics":[],"examined_sectors":"0","next_offset":"0",)"
                  R"("read_bytes":"0","scope_end":"0","scope_start":"0","stop":"complete_scope",)"
                  R"("stride":"0","table_complete":false,"ticket":"0"})");
  // The vectors are compared in order, so a key moved out of ascending order fails as well as one
  // missing or added.
  EXPECT_EQ(testing::python_keys(text),
            (std::vector<std::string>{"candidates", "diagnostics", "examined_sectors",
                                      "next_offset", "read_bytes", "scope_end", "scope_start",
                                      "stop", "stride", "table_complete", "ticket"}));
}

TEST(LostPartReport, CountersStopAndTicketComeFromTheirOwnFields) {
  // Distinct values, so a counter written under another key shows.
  PartitionSearchReport report;
  report.scope_start = 1;
  report.scope_end = 2;
  report.next_offset = 3;
  report.stride = 4;
  report.read_bytes = 5;
  report.examined_sectors = 6;
  report.table_complete = true;
  report.stop = engine::DeepStopReason::TableLimit;
  // The largest 64-bit value as ticket: it must come back digit for digit, which a detour through
  // a double would not give.
  const JsonValue v = lost_partition_report_json(report, 18446744073709551615ull);
  EXPECT_EQ(compact(v),
            R"({"candidates":[],"diagnostics":[],"examined_sectors":"6","next_offset":"3",)"
            R"("read_bytes":"5","scope_end":"2","scope_start":"1","stop":"table_limit",)"
            R"("stride":"4","table_complete":true,"ticket":"18446744073709551615"})");
  // Walks the stop reasons by number, 0 to 7; the bound must grow with the enum to cover a reason
  // numbered 8 or more.
  for (int i = 0; i < 8; ++i) {
    report.stop = static_cast<engine::DeepStopReason>(i);
    EXPECT_EQ(member(lost_partition_report_json(report, 1), "stop"),
              JsonValue(std::string(engine::deep_stop_reason_text(report.stop))));
  }
}

TEST(LostPartReport, OnlyTheFirst32DiagnosticsAreReported) {
  // Sizes on both sides of the limit: 31 and 32 are kept whole, 33 loses "d32", and 40 loses "d32"
  // to "d39".
  for (const std::size_t count : {0u, 31u, 32u, 33u, 40u}) {
    PartitionSearchReport report;
    for (std::size_t i = 0; i < count; ++i) report.diagnostics.push_back("d" + std::to_string(i));
    const JsonValue reply = lost_partition_report_json(report, 1);
    const auto& kept = std::get<JsonValue::Array>(member(reply, "diagnostics").value);
    // The literal 32 makes a change of REPORT_DIAGNOSTICS show up here.
    ASSERT_EQ(kept.size(), std::min<std::size_t>(count, 32)) << count;
    for (std::size_t i = 0; i < kept.size(); ++i)
      EXPECT_EQ(kept[i], JsonValue("d" + std::to_string(i)));
  }
}

TEST(LostPartReport, RowsCarryEveryCandidateFieldInKeyOrder) {
  PartitionCandidate c;
  c.start = 1048576;
  c.length = 41943040;
  c.readable_length = 4096;
  c.primary_valid = true;
  c.backup_valid = false;
  c.engine_verified = true;
  c.repair_conflict = true;
  c.can_open = true;
  c.relation = PartitionRelation::BackupTableOnly;
  c.filesystem = zephrin::fs::FileSystemKind::Fat32;
  c.evidence_score = 200;
  const std::string row = compact(lost_partition_row_json(c, 7));
  // repair_conflict is true while conflict is false, so the stored flag alone does not make a
  // conflict.
  EXPECT_EQ(row, R"({"backup_valid":false,"can_open":true,"conflict":false,"engine_verified":true,)"
                 R"("evidence_score":200,"filesystem":"FAT32","index":7,"length":"41943040",)"
                 R"("primary_valid":true,"readable_length":"4096","relation":"backup_table_only",)"
                 R"("repair_conflict":true,"start":"1048576"})");
  EXPECT_EQ(
      testing::python_keys(row),
      (std::vector<std::string>{"backup_valid", "can_open", "conflict", "engine_verified",
                                "evidence_score", "filesystem", "index", "length", "primary_valid",
                                "readable_length", "relation", "repair_conflict", "start"}));

  // Each of the four conflict conditions alone.
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*set)(PartitionCandidate&);
    bool conflict;
  };
  // The nested flag counts as a conflict, but the relation Nested without that flag does not; the
  // first case is the baseline of an untouched candidate.
  const Case cases[] = {
      {"none", [](PartitionCandidate&) {}, false},
      {"possibly embedded", [](PartitionCandidate& p) { p.nested = true; }, true},
      {"overlapping evidence", [](PartitionCandidate& p) { p.table_conflict = true; }, true},
      {"conflicting candidates", [](PartitionCandidate& p) { p.overlaps = {3}; }, true},
      {"overlapping relation",
       [](PartitionCandidate& p) { p.relation = PartitionRelation::Overlapping; }, true},
      {"nested relation alone",
       [](PartitionCandidate& p) { p.relation = PartitionRelation::Nested; }, false},
  };
  for (const Case& k : cases) {
    // A new candidate for each case, so that a flag set by one case cannot decide the next.
    PartitionCandidate p;
    k.set(p);
    EXPECT_EQ(member(lost_partition_row_json(p, 0), "conflict"), JsonValue(k.conflict)) << k.what;
  }

  // FAT32 is covered by the full row above.
  struct Fs {
    zephrin::fs::FileSystemKind kind;
    const char* name;
  };
  using K = zephrin::fs::FileSystemKind;
  for (const Fs& f : {Fs{K::Ntfs, "NTFS"}, Fs{K::Fat12, "FAT12"}, Fs{K::Fat16, "FAT16"},
                      Fs{K::ExFat, "exFAT"}, Fs{K::HfsPlus, "HFS+"}, Fs{K::Unknown, "Unknown"}}) {
    PartitionCandidate p;
    p.filesystem = f.kind;
    EXPECT_EQ(member(lost_partition_row_json(p, 0), "filesystem"), JsonValue(f.name));
  }

  PartitionSearchReport report;
  // The same candidate that was written with index 7 above must now get 0, its position in the
  // report.
  report.candidates = {c, PartitionCandidate{}};
  const JsonValue reply = lost_partition_report_json(report, 1);
  const auto& rows = std::get<JsonValue::Array>(member(reply, "candidates").value);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], lost_partition_row_json(c, 0));
  EXPECT_EQ(rows[1], lost_partition_row_json(PartitionCandidate{}, 1));
}

}  // namespace
}  // namespace kld::app
