// The drive health report that every health run ends in, its records and
// their exact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json_values.h"
#include "engine/json/json_writer.h"
#include "engine/storage/health_enums.h"
#include "engine/storage/source_storage_info.h"

namespace kld::engine {

// The optional members become null in the JSON when absent; the two plain numbers are always
// written.
struct NvmeHealthInfo {
  std::uint8_t critical_warning = 0;
  std::optional<std::uint16_t> temperature_kelvin;
  std::optional<std::uint8_t> available_spare_percent;
  std::optional<std::uint8_t> spare_threshold_percent;
  // Not limited to 100: an estimate of use can run past it, up to 255.
  std::uint8_t percentage_used = 0;
  // The ten 128-bit counters as decimal texts, in the log's order.
  std::string data_units_read, data_units_written, host_read_commands, host_write_commands,
      controller_busy_minutes, power_cycles, power_on_hours, unsafe_shutdowns, media_errors,
      error_log_entries;
  // Counters compare as texts, so two reports are equal only if both were formatted the same way.
  bool operator==(const NvmeHealthInfo&) const = default;
};

struct AtaAttribute {
  std::uint8_t id = 0;
  std::uint16_t flags = 0;
  std::uint8_t current = 0;
  std::uint8_t worst = 0;
  std::string raw;  // decimal text of the 48-bit raw value
  bool operator==(const AtaAttribute&) const = default;
};

struct AtaSmartData {
  std::uint16_t revision = 0;
  std::vector<AtaAttribute> attributes;  // ascending id, at least one
  bool operator==(const AtaSmartData&) const = default;
};

// Thresholds form a list of their own, apart from the attributes; the id is what ties the two
// together.
struct AtaThreshold {
  std::uint8_t id = 0;
  std::uint8_t value = 0;
  bool operator==(const AtaThreshold&) const = default;
};

// Despite the name it can describe an NVMe drive too, with a standard such as "NVMe 1.4.0" and the
// SATA members empty.
struct AtaIdentity {
  std::optional<std::string> standard;
  std::optional<std::uint8_t> sata_current;
  std::optional<std::uint8_t> sata_max;
  std::optional<bool> trim_supported;
  std::optional<bool> ncq_supported;
  std::optional<bool> smart_supported;
  std::optional<bool> write_cache_supported;
  std::optional<std::uint16_t> rotation_rpm;
  bool operator==(const AtaIdentity&) const = default;
};

// Each counter may be missing on its own. The event counts are decimal texts, the temperatures and
// wear plain numbers.
struct ReliabilityCounters {
  std::optional<std::uint8_t> temperature;
  std::optional<std::uint8_t> temperature_max;
  std::optional<std::uint8_t> wear;
  std::optional<std::string> power_on_hours;
  std::optional<std::string> start_stop_cycles;
  std::optional<std::string> read_errors;
  std::optional<std::string> read_uncorrected;
  std::optional<std::string> write_errors;
  std::optional<std::string> write_uncorrected;
  bool operator==(const ReliabilityCounters&) const = default;
};

// A default-made block is valid and means that the block is there but nothing in it is known; that
// differs from having no block.
struct WindowsHealth {
  std::optional<WindowsHealthStatus> status;
  std::optional<bool> predicted_failure;
  ReliabilityCounters counters;
  std::optional<AtaSmartData> ata;
  std::vector<AtaThreshold> thresholds;
  bool operator==(const WindowsHealth&) const = default;
};

// Written as the first key of the report, so a new value shows up in the output at once.
inline constexpr std::uint32_t DRIVE_HEALTH_REPORT_SCHEMA = 1;

// The defaults form the report of a run that learned nothing: unknown bus and assessment,
// unavailable, empty lists and no blocks.
struct DriveHealthReport {
  std::uint32_t schema = DRIVE_HEALTH_REPORT_SCHEMA;
  std::uint32_t disk_number = 0;
  BusKind bus = BusKind::Unknown;
  std::optional<HealthMethod> method;
  HealthAvailability availability = HealthAvailability::Unavailable;
  HealthAssessment assessment = HealthAssessment::Unknown;
  std::vector<HealthWarning> warnings;
  std::vector<HealthLimitation> limitations;
  std::optional<NvmeHealthInfo> nvme;
  // Separate from the ata member inside the windows block; each is written under its own parent.
  std::optional<AtaSmartData> ata;
  // This block and windows have no key in the JSON when absent, while nvme and ata are written as
  // null.
  std::optional<AtaIdentity> protocol;
  std::optional<WindowsHealth> windows;
  // Three states: predicted, not predicted and unknown. The windows block carries its own answer,
  // written separately.
  std::optional<bool> predicted_failure;
  // An error code of 0 is kept as 0 and differs from no code.
  std::optional<std::uint32_t> os_error;
  std::uint8_t completed_queries = 0;
  bool operator==(const DriveHealthReport&) const = default;
};

// The report of a disk before any step filled it, with the availability of
// the step that ends the run.
DriveHealthReport empty_drive_health_report(std::uint32_t disk_number,
                                            HealthAvailability availability);

// Adds a warning unless the list already has it.
void add_health_warning(DriveHealthReport& report, HealthWarning warning);

// Each encoder writes one whole JSON value and no key, so inside an object the caller writes the
// key first.
void encode_health_availability(JsonOut& o, HealthAvailability v);
void encode_health_warning(JsonOut& o, HealthWarning v);
void encode_health_limitation(JsonOut& o, HealthLimitation v);
void encode_nvme_health_info(JsonOut& o, const NvmeHealthInfo& v);
void encode_ata_attribute(JsonOut& o, const AtaAttribute& v);
void encode_ata_smart_data(JsonOut& o, const AtaSmartData& v);
void encode_ata_threshold(JsonOut& o, const AtaThreshold& v);
void encode_ata_identity(JsonOut& o, const AtaIdentity& v);
void encode_reliability_counters(JsonOut& o, const ReliabilityCounters& v);
void encode_windows_health(JsonOut& o, const WindowsHealth& v);
void encode_drive_health_report(JsonOut& o, const DriveHealthReport& report);

}  // namespace kld::engine
