// The storage-health enumerations that replies carry as the text of their
// variant. A variant's position is its code; the texts are compared literally
// by the front end, so each array keeps the declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kld::engine {

// The advice sent beside a health report.
enum class HealthCaution : std::uint8_t {
  MinimizeReadsConsiderImaging,
  HealthEvidenceIncomplete,
  NoSafetyGuarantee,
};
inline constexpr std::array<std::string_view, 3> HEALTH_CAUTION_TEXTS = {
    "MinimizeReadsConsiderImaging", "HealthEvidenceIncomplete", "NoSafetyGuarantee"};

// What the disk itself says of its health.
enum class HealthAssessment : std::uint8_t {
  WarningReported,
  NoWarningReported,
  Unknown,
};
inline constexpr std::array<std::string_view, 3> HEALTH_ASSESSMENT_TEXTS = {
    "WarningReported", "NoWarningReported", "Unknown"};

// What the scan's own reads have shown of the disk.
enum class ReadErrorRisk : std::uint8_t {
  Unknown,
  NoReadErrorsObserved,
  ReadErrorsObserved,
};
inline constexpr std::array<std::string_view, 3> READ_ERROR_RISK_TEXTS = {
    "Unknown", "NoReadErrorsObserved", "ReadErrorsObserved"};

// Where an assessment came from; optional in the report.
enum class HealthMethod : std::uint8_t {
  NvmeHealthLog,
  OsFailurePrediction,
};
inline constexpr std::array<std::string_view, 2> HEALTH_METHOD_TEXTS = {"NvmeHealthLog",
                                                                        "OsFailurePrediction"};

}  // namespace kld::engine
