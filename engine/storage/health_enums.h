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

// Whether the scan's read evidence can be shown for a source.
enum class HealthObservationState : std::uint8_t {
  Unavailable,
  Observed,
  Stale,
};
inline constexpr std::array<std::string_view, 3> HEALTH_OBSERVATION_STATE_TEXTS = {
    "Unavailable", "Observed", "Stale"};

// Where an assessment came from; optional in the report.
enum class HealthMethod : std::uint8_t {
  NvmeHealthLog,
  OsFailurePrediction,
};
inline constexpr std::array<std::string_view, 2> HEALTH_METHOD_TEXTS = {"NvmeHealthLog",
                                                                        "OsFailurePrediction"};

// How far a health run could read the disk's data. The order matters: the
// run speaks of the variants up to AccessDenied and from DeviceChanged on.
enum class HealthAvailability : std::uint8_t {
  Observed,
  Partial,
  Unsupported,
  Unavailable,
  AccessDenied,
  Malformed,
  DeviceChanged,
  Cancelled,
  TimedOut,
};
inline constexpr std::array<std::string_view, 9> HEALTH_AVAILABILITY_TEXTS = {
    "Observed",  "Partial",       "Unsupported", "Unavailable", "AccessDenied",
    "Malformed", "DeviceChanged", "Cancelled",   "TimedOut"};

// What the disk's own data warns of.
enum class HealthWarning : std::uint8_t {
  SpareBelowThreshold,
  TemperatureThreshold,
  ReliabilityDegraded,
  MediaReadOnly,
  VolatileBackupFailed,
  UnrecognizedCriticalWarning,
  EnduranceEstimateConsumed,
  HistoricalMediaErrors,
  FailurePredicted,
};
inline constexpr std::array<std::string_view, 9> HEALTH_WARNING_TEXTS = {
    "SpareBelowThreshold",       "TemperatureThreshold",
    "ReliabilityDegraded",       "MediaReadOnly",
    "VolatileBackupFailed",      "UnrecognizedCriticalWarning",
    "EnduranceEstimateConsumed", "HistoricalMediaErrors",
    "FailurePredicted"};

// What the evidence cannot show.
enum class HealthLimitation : std::uint8_t {
  TemperatureUnavailable,
  SpareUnavailable,
  SpareThresholdUnavailable,
  UnrecognizedCriticalBits,
  VendorSpecificAttributesNotDecoded,
  DriverReportedOnly,
  CounterMaximumReported,
  AtaAttributeMeaningsVendorSpecific,
  AtaThresholdsUnavailable,
};
inline constexpr std::array<std::string_view, 9> HEALTH_LIMITATION_TEXTS = {
    "TemperatureUnavailable",
    "SpareUnavailable",
    "SpareThresholdUnavailable",
    "UnrecognizedCriticalBits",
    "VendorSpecificAttributesNotDecoded",
    "DriverReportedOnly",
    "CounterMaximumReported",
    "AtaAttributeMeaningsVendorSpecific",
    "AtaThresholdsUnavailable"};

}  // namespace kld::engine
