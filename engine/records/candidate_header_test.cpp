// The candidate records are plain values: this file includes nothing else,
// so the header must stand on its own.
#include <gtest/gtest.h>

#include "zephrin/fs/candidate.h"

namespace zephrin::fs {
namespace {

FileTypeDetection png() { return {"png", "PNG image", "png"}; }

// Without a status, validation stays empty, which is a state apart from ValidationStatus::Unknown.
// With one, its list of checks is empty.
ContentEvidence content(std::optional<double> ratio, bool head_zero,
                        std::optional<FileTypeDetection> detected,
                        std::optional<ValidationStatus> status,
                        std::optional<FileTypeDetection> expected = std::nullopt) {
  ContentEvidence c;
  c.zero_block_ratio = ratio;
  c.head_is_zero = head_zero;
  c.detected_type = std::move(detected);
  c.expected_type = std::move(expected);
  if (status) c.validation = ValidationResult{*status, {}};
  return c;
}

// Each row pairs evidence and the sparse flag with the assessment wanted. With a detected type
// that validates as Damaged, 0.6 contradicts the format while 0.2 is only suspicious. With no type
// at all, 0.7 is ambiguous, 0.3 plausible and 0.0 gives no assessment. A missing ratio gives none
// either, even for a sparse file, but a zero head without a ratio is still plausible.
TEST(ZeroAssessment, RuleOfTheFinishedContentEvidence) {
  using Z = ZeroAssessment;
  using V = ValidationStatus;
  struct Case {
    ContentEvidence c;
    bool sparse;
    std::optional<Z> want;
  } cases[] = {
      {content(0.3, false, std::nullopt, std::nullopt), true, Z::Expected},
      {content(0.6, false, png(), V::Damaged), false, Z::ContradictsFormat},
      {content(0.2, false, png(), V::Damaged), false, Z::Suspicious},
      {content(0.5, false, png(), V::Invalid), false, Z::ContradictsFormat},
      {content(0.9, true, png(), V::Valid), false, Z::Plausible},
      {content(0.9, false, png(), V::MostlyValid), false, Z::Plausible},
      {content(0.7, false, png(), V::Unknown), false, Z::Suspicious},
      {content(0.4, false, png(), std::nullopt), false, Z::Plausible},
      {content(0.2, false, std::nullopt, std::nullopt, png()), false, Z::Suspicious},
      {content(0.0, true, std::nullopt, std::nullopt, png()), false, Z::ContradictsFormat},
      {content(0.7, false, std::nullopt, std::nullopt), false, Z::Ambiguous},
      {content(0.3, false, std::nullopt, std::nullopt), false, Z::Plausible},
      {content(0.0, false, std::nullopt, std::nullopt), false, std::nullopt},
      {content(std::nullopt, false, png(), V::Damaged), true, std::nullopt},
      {content(std::nullopt, true, std::nullopt, std::nullopt), false, Z::Plausible},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row index goes into the message because a failure in any row points at this same line.
    EXPECT_EQ(derive_zero_assessment(cases[i].c, cases[i].sparse), cases[i].want) << "case " << i;
  }
}

TEST(Health, UnassessedVerdictAndCategories) {
  const RecoveryHealth h =
      unassessed_health("Metadata only; allocation and content validation deferred");
  EXPECT_EQ(h.likelihood, 0);
  EXPECT_EQ(h.confidence, 0);
  EXPECT_EQ(h.category, HealthCategory::Unknown);
  // Ends the test if the count is wrong, since the next check indexes the first reason.
  ASSERT_EQ(h.reasons.size(), 1u);
  EXPECT_FALSE(h.reasons[0].positive);
  // The pairs sit on both sides of each step: 34 is still VeryPoor and 35 is Poor. Zero alone is
  // Unrecoverable, and 255, the largest value of the argument type, still maps to Excellent.
  const std::pair<int, HealthCategory> cases[] = {
      {0, HealthCategory::Unrecoverable}, {1, HealthCategory::VeryPoor},
      {34, HealthCategory::VeryPoor},     {35, HealthCategory::Poor},
      {59, HealthCategory::Poor},         {60, HealthCategory::Good},
      {79, HealthCategory::Good},         {80, HealthCategory::VeryGood},
      {94, HealthCategory::VeryGood},     {95, HealthCategory::Excellent},
      {100, HealthCategory::Excellent},   {255, HealthCategory::Excellent},
  };
  for (auto [l, c] : cases)
    EXPECT_EQ(health_category_for_likelihood(static_cast<std::uint8_t>(l)), c) << l;
}

TEST(CandidateTime, NtfsFileTimes) {
  // 04:26:40 UTC on 18 June 2022 plus 1,234,567 units: the seventh digit goes.
  const std::uint64_t base = (1655526400ULL + 11644473600ULL) * 10'000'000ULL;
  // One unit is 100 nanoseconds, so 1,234,567 units are 0.1234567 seconds, and the text keeps
  // .123456 without rounding up.
  EXPECT_EQ(candidate_time_from_file_time(base + 1'234'567),
            (CandidateTime{1655526400, "2022-06-18T04:26:40.123456Z"}));
  // One unit before 1970 has to round down to second -1 with a fraction of .999999. Rounding
  // toward zero would make the seconds disagree with the text.
  EXPECT_EQ(candidate_time_from_file_time(116444735999999999ULL),
            (CandidateTime{-1, "1969-12-31T23:59:59.999999Z"}));
  // Zero means no time, not a date in 1601, so callers must check the result before using it.
  EXPECT_EQ(candidate_time_from_file_time(0), std::nullopt);
  // The largest file time: a five-digit year, not a cut-off text.
  EXPECT_EQ(candidate_time_from_file_time(~0ULL),
            (CandidateTime{1833029933770, "60056-05-28T05:36:10.955161Z"}));
}

TEST(Candidate, DefaultsAreTheNotExaminedValues) {
  const RecoveryEvidence e;
  EXPECT_FALSE(e.metadata_only);
  EXPECT_EQ(e.source, EvidenceSource::FilesystemMetadata);
  EXPECT_EQ(e.storage.device_kind, StorageDeviceKind::Unknown);
  EXPECT_FALSE(e.allocation.map_available);
  EXPECT_EQ(e.content, ContentEvidence{});
  RecoveryCandidate a, b;
  // The two objects differ just in their last member: a string that is present but empty must not
  // equal an absent one.
  b.filesystem_object = NtfsObject{5, 2, std::string()};
  a.filesystem_object = NtfsObject{5, 2, std::nullopt};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zephrin::fs
