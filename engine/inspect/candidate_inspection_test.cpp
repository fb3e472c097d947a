/*
 * Drives run_candidate_inspection over in-memory rows and checks which outcome it picks: full
 * report, extent summary or error. CountingGate scripts the verification answers by call number,
 * so the tests depend on how many times the inspection verifies and in what order. failing_row
 * builds a file whose content read fails, and the log passed to it decides whether the failure
 * turns into a summary.
 */
#include "engine/inspect/candidate_inspection.h"

#include <gtest/gtest.h>

#include "engine/inspect/inspect_test_support.h"
#include "engine/sources/interactive_scope.h"

namespace kld::engine {
namespace {

using inspect::testing::FakeVolume;
using inspect::testing::Row;
using inspect::testing::trusted_candidate;

// A gate whose verification answers from a list of outcomes, one per call
// (then passes), counting the calls.
struct CountingGate {
  // An empty optional lets that call pass; a text makes it fail with that text.
  std::vector<std::optional<std::string>> answers;
  // Shared, because the gate's lambda holds its own copy of this pointer and the test reads the
  // count after the run.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  kld::store::SourceGate gate() const {
    kld::store::SourceGate g = inspect::testing::passing_gate();
    // The answers are copied into the lambda here, so they must be filled in before gate() is
    // called.
    g.verify_session_source =
        [answers = answers, calls = calls](const SourceSpec&) -> std::expected<void, std::string> {
      // The count before the increment is the index, so the first call reads answers[0].
      const auto k = static_cast<std::size_t>((*calls)++);
      if (k < answers.size() && answers[k]) return std::unexpected(*answers[k]);
      return {};
    };
    return g;
  }
};

// An 8192-byte file in one extent at 4096, covering volume bytes 4096 to 12288. The log may be
// null, which leaves the spec without request evidence.
Row failing_row(std::shared_ptr<UnreadableRangeSet> log) {
  auto spec = std::make_shared<SourceSpec>();
  spec->unreadable_ranges = std::move(log);
  auto c = trusted_candidate("a.bin", 8192);
  Row row(c, std::string(8192, 'x'), {{4096, 8192}}, std::make_shared<FakeVolume>(4096, 0, 16),
          spec);
  row.source->fail_at = 4096;
  return row;
}

TEST(CandidateInspection, ASuccessfulCheckCarriesTheIntegrityAndTheRefreshedEntry) {
  auto c = trusted_candidate("a.bin", 100);
  Row row(c, std::string(100, 'y'), {{4096, 100}}, std::make_shared<FakeVolume>(4096, 0, 4));
  CountingGate counting;
  auto report = run_candidate_inspection(row.entry, counting.gate());
  ASSERT_TRUE(report) << report.error();
  ASSERT_TRUE(report->inspection.integrity);
  // Bytes are credited by the claimed length, not by whole clusters, so a 100-byte file gives 100.
  EXPECT_EQ(report->inspection.integrity->unique_bytes, "100");
  EXPECT_EQ(report->inspection.integrity->free_bytes, "100");
  // Read from the returned entry, which carries the examined count, not from the entry passed in.
  EXPECT_EQ(report->entry.candidate.evidence.content.bytes_examined, 100u);
  // The content gate's, then before and after the integrity assessment.
  EXPECT_EQ(*counting.calls, 3);
}

TEST(CandidateInspection, ASourceChangeBeforeOrAfterTheAssessmentFailsTheInspection) {
  // Call 0 belongs to the content gate, so 1 and 2 are the verifications before and after the
  // assessment.
  for (int at = 1; at <= 2; ++at) {
    auto c = trusted_candidate("a.bin", 100);
    Row row(c, std::string(100, 'y'), {{4096, 100}}, std::make_shared<FakeVolume>(4096, 0, 4));
    CountingGate counting;
    counting.answers.resize(3);
    counting.answers[static_cast<std::size_t>(at)] = "Source changed; rescan the source";
    auto report = run_candidate_inspection(row.entry, counting.gate());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "Source changed; rescan the source");
  }
}

TEST(CandidateInspection, AReadFailureFallsBackOnlyWhenFailedRequestsWereObserved) {
  // Nothing observed: the read error stands.
  auto quiet = failing_row(std::make_shared<UnreadableRangeSet>());
  auto report = run_candidate_inspection(quiet.entry, inspect::testing::passing_gate());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "injected read failure");
  // With no log at all the summary has no request evidence, which must give the same result as an
  // empty log.
  auto no_log = failing_row(nullptr);
  EXPECT_EQ(run_candidate_inspection(no_log.entry, inspect::testing::passing_gate()).error(),
            "injected read failure");

  // A failed request on the file's bytes: the summary.
  auto log = std::make_shared<UnreadableRangeSet>();
  log->insert(8192, 4096, UINT64_MAX);
  // The logged range 8192 to 12288 covers the second half of the file's extent, hence 4096 failed
  // bytes below.
  auto seen = failing_row(log);
  report = run_candidate_inspection(seen.entry, inspect::testing::passing_gate());
  ASSERT_TRUE(report) << report.error();
  // The caller's note has to come first in the list, ahead of the fixed ones.
  EXPECT_EQ(report->inspection.notes.front(), READ_FAILED_SUMMARY_NOTE);
  EXPECT_EQ(report->inspection.signature, "Not verified");
  ASSERT_TRUE(report->inspection.integrity && report->inspection.integrity->request_evidence);
  EXPECT_EQ(report->inspection.integrity->request_evidence->failed_request_bytes, "4096");

  // An ended lane: the read error, not partial evidence.
  begin_interactive_scope(ScanControl::create(), LaneBudget{1 << 20, 100, std::chrono::seconds(0)});
  // The row and its logged failure are unchanged, so only the ended scope can make the result
  // differ.
  report = run_candidate_inspection(seen.entry, inspect::testing::passing_gate());
  // Closed before the assertions: a failing ASSERT returns from the test and would leave the scope
  // open for the next one.
  end_interactive_scope();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "injected read failure");
}

TEST(CandidateInspection, AChangedLengthIsReturnedNotSummarized) {
  auto log = std::make_shared<UnreadableRangeSet>();
  // This range lies on the file's extent, so evidence for a summary exists and the length error
  // has to win over it.
  log->insert(4096, 4096, UINT64_MAX);
  auto row = failing_row(log);
  row.source->fail_at.reset();
  // The candidate still claims 8192 bytes while the stream now holds 8000.
  row.source->bytes = std::string(8000, 'x');
  auto report = run_candidate_inspection(row.entry, inspect::testing::passing_gate());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Content length changed");
}

TEST(CandidateInspection, MappedAcquisitionGuardsComeBeforeAnyRead) {
  auto c = trusted_candidate("a.bin", 100);
  auto spec = std::make_shared<SourceSpec>();
  // The digest alone, with no image attached, is enough to select the mapped path.
  spec->mapped_acquisition_digest = Digest32{};
  Row row(c, std::string(100, 'y'), {{0, 100}}, std::make_shared<FakeVolume>(4096, 0, 4), spec);
  CountingGate refusing;
  // The gate's own text comes back, which shows that verification runs ahead of the other guards.
  refusing.answers = {std::string("Mapped acquisition requires verified reopen and reservation")};
  EXPECT_EQ(run_candidate_inspection(row.entry, refusing.gate()).error(),
            "Mapped acquisition requires verified reopen and reservation");
  EXPECT_EQ(run_candidate_inspection(row.entry, inspect::testing::passing_gate()).error(),
            "Mapped acquisition requires verified reopen");
  // The missing image would fail this entry too, so the different text shows that the directory
  // guard runs earlier.
  row.entry.directory = true;
  EXPECT_EQ(run_candidate_inspection(row.entry, inspect::testing::passing_gate()).error(),
            "File extent evidence unavailable");
  row.entry.directory = false;
  row.entry.candidate.deleted = false;
  EXPECT_EQ(run_candidate_inspection(row.entry, inspect::testing::passing_gate()).error(),
            "File extent evidence unavailable");
}

}  // namespace
}  // namespace kld::engine
