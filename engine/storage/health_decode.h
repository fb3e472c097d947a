// Decoders of what a disk answers to the health queries: the NVMe SMART /
// health information log, the failure-prediction reply (its flag and the
// SMART data page behind it), the SMART threshold page and the identify data
// of ATA and NVMe devices. Pure over the bare data bytes; a reply of the
// wrong form is refused whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "engine/storage/health_report.h"

namespace kld::engine {

inline constexpr std::size_t NVME_HEALTH_LOG_BYTES = 512;
inline constexpr std::size_t SMART_PAGE_BYTES = 512;
// PredictFailure (32-bit) then the 512 bytes of the SMART data page.
inline constexpr std::size_t FAILURE_PREDICTION_BYTES = 516;
inline constexpr std::size_t ATA_IDENTIFY_BYTES = 512;
inline constexpr std::size_t NVME_IDENTIFY_BYTES = 4096;

// Fills "nvme", the warnings, the limitations, the availability and the
// assessment; Malformed (the report untouched) for a log of the wrong size,
// or all 0 or all 0xFF.
std::expected<void, HealthAvailability> decode_nvme_health_log(kld::base::Bytes log,
                                                               DriveHealthReport& report);

// Fills "predicted_failure", "ata" (ATA, SATA, and USB with identity data),
// the limitations, the warnings and the assessment; Malformed for a reply of
// the wrong size or all 0xFF.
std::expected<void, HealthAvailability> decode_failure_prediction(kld::base::Bytes reply,
                                                                  DriveHealthReport& report);

std::optional<AtaSmartData> decode_smart_data_page(kld::base::Bytes page);

// Thresholds of the attributes present in `data`, ascending id.
std::optional<std::vector<AtaThreshold>> decode_smart_threshold_page(
    kld::base::Bytes page, const std::optional<AtaSmartData>& data);

enum class IdentifyKind : std::uint8_t { Nvme = 4, Ata = 5 };
std::optional<AtaIdentity> decode_identify_data(kld::base::Bytes data, IdentifyKind kind);

}  // namespace kld::engine
