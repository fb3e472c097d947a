/*
 * Pins the codes of five health enumerations to the texts sent for them. The first test looks up
 * each variant's text and compares it with a literal written out here, and the second checks that
 * the last code fits the array size and that no text occurs twice within an array. Together they
 * catch a swapped pair, a text left out and a variant added at the end without its text.
 */
#include "engine/storage/health_enums.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kld::engine {
namespace {

// Each variant's code indexes its own text: a reordered variant or text
// would send the front end another word.
TEST(StorageEnums, EachVariantIndexesItsText) {
  // `text` is looked up through the array under test, while `expected` is typed out separately, so
  // a change to the array cannot alter both. `code` serves only the failure message.
  struct Case {
    std::size_t code;
    std::string_view text;
    std::string_view expected;
  };
  // For example, NoSafetyGuarantee has code 2, so the third text must be its name. If two variants
  // swapped places without their texts, both of their rows would fail.
  const Case cases[] = {
      {static_cast<std::size_t>(HealthCaution::MinimizeReadsConsiderImaging),
       HEALTH_CAUTION_TEXTS[static_cast<std::size_t>(HealthCaution::MinimizeReadsConsiderImaging)],
       "MinimizeReadsConsiderImaging"},
      {static_cast<std::size_t>(HealthCaution::HealthEvidenceIncomplete),
       HEALTH_CAUTION_TEXTS[static_cast<std::size_t>(HealthCaution::HealthEvidenceIncomplete)],
       "HealthEvidenceIncomplete"},
      {static_cast<std::size_t>(HealthCaution::NoSafetyGuarantee),
       HEALTH_CAUTION_TEXTS[static_cast<std::size_t>(HealthCaution::NoSafetyGuarantee)],
       "NoSafetyGuarantee"},
      {static_cast<std::size_t>(HealthAssessment::WarningReported),
       HEALTH_ASSESSMENT_TEXTS[static_cast<std::size_t>(HealthAssessment::WarningReported)],
       "WarningReported"},
      {static_cast<std::size_t>(HealthAssessment::NoWarningReported),
       HEALTH_ASSESSMENT_TEXTS[static_cast<std::size_t>(HealthAssessment::NoWarningReported)],
       "NoWarningReported"},
      {static_cast<std::size_t>(HealthAssessment::Unknown),
       HEALTH_ASSESSMENT_TEXTS[static_cast<std::size_t>(HealthAssessment::Unknown)], "Unknown"},
      {static_cast<std::size_t>(ReadErrorRisk::Unknown),
       READ_ERROR_RISK_TEXTS[static_cast<std::size_t>(ReadErrorRisk::Unknown)], "Unknown"},
      {static_cast<std::size_t>(ReadErrorRisk::NoReadErrorsObserved),
       READ_ERROR_RISK_TEXTS[static_cast<std::size_t>(ReadErrorRisk::NoReadErrorsObserved)],
       "NoReadErrorsObserved"},
      {static_cast<std::size_t>(ReadErrorRisk::ReadErrorsObserved),
       READ_ERROR_RISK_TEXTS[static_cast<std::size_t>(ReadErrorRisk::ReadErrorsObserved)],
       "ReadErrorsObserved"},
      {static_cast<std::size_t>(HealthMethod::NvmeHealthLog),
       HEALTH_METHOD_TEXTS[static_cast<std::size_t>(HealthMethod::NvmeHealthLog)], "NvmeHealthLog"},
      {static_cast<std::size_t>(HealthMethod::OsFailurePrediction),
       HEALTH_METHOD_TEXTS[static_cast<std::size_t>(HealthMethod::OsFailurePrediction)],
       "OsFailurePrediction"},
      {static_cast<std::size_t>(HealthObservationState::Unavailable),
       HEALTH_OBSERVATION_STATE_TEXTS[0], "Unavailable"},
      {static_cast<std::size_t>(HealthObservationState::Observed),
       HEALTH_OBSERVATION_STATE_TEXTS[static_cast<std::size_t>(HealthObservationState::Observed)],
       "Observed"},
      {static_cast<std::size_t>(HealthObservationState::Stale),
       HEALTH_OBSERVATION_STATE_TEXTS[static_cast<std::size_t>(HealthObservationState::Stale)],
       "Stale"},
  };
  // EXPECT_EQ lets the loop go on, so one run shows every row that is wrong.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << "code " << c.code;
}

// The codes are dense from 0 and the texts distinct, so a text read back
// names exactly one variant.
TEST(StorageEnums, CodesAreDenseAndTextsDistinct) {
  // Names the last variant: code 2 plus 1 equals the 3 texts. A variant appended after it must
  // replace it here, or the check no longer speaks of the end of the list.
  EXPECT_EQ(static_cast<std::size_t>(HealthCaution::NoSafetyGuarantee) + 1,
            HEALTH_CAUTION_TEXTS.size());
  EXPECT_EQ(static_cast<std::size_t>(HealthAssessment::Unknown) + 1,
            HEALTH_ASSESSMENT_TEXTS.size());
  EXPECT_EQ(static_cast<std::size_t>(ReadErrorRisk::ReadErrorsObserved) + 1,
            READ_ERROR_RISK_TEXTS.size());
  EXPECT_EQ(static_cast<std::size_t>(HealthMethod::OsFailurePrediction) + 1,
            HEALTH_METHOD_TEXTS.size());
  // A set drops repeats, so three texts of which two are equal give 2 against 3. This also catches
  // two missing texts, because std::array fills absent entries with empty views, which are equal
  // to each other.
  auto distinct = [](const auto& texts) {
    return std::set<std::string_view>(texts.begin(), texts.end()).size() == texts.size();
  };
  // Texts are distinct only within one array: "Unknown" stands in both the assessment and the
  // read-risk texts, so reading one back needs the enumeration to be known.
  EXPECT_TRUE(distinct(HEALTH_CAUTION_TEXTS));
  EXPECT_TRUE(distinct(HEALTH_ASSESSMENT_TEXTS));
  EXPECT_TRUE(distinct(READ_ERROR_RISK_TEXTS));
  EXPECT_TRUE(distinct(HEALTH_METHOD_TEXTS));
  EXPECT_EQ(static_cast<std::size_t>(HealthObservationState::Stale) + 1,
            HEALTH_OBSERVATION_STATE_TEXTS.size());
  EXPECT_TRUE(distinct(HEALTH_OBSERVATION_STATE_TEXTS));
}

}  // namespace
}  // namespace kld::engine
