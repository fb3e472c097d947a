// What the health dialog is shown of a source before and with a read: the
// context record (may a read run, on which disk, under which listing), the
// reply of one read, and the test that a source names a plain whole disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/source_records/source_spec.h"
#include "engine/storage/health_enums.h"
#include "engine/storage/health_gate.h"
#include "engine/storage/health_report.h"
#include "platform/sysfs.h"

namespace kld::engine {

inline constexpr std::uint32_t STORAGE_HEALTH_CONTEXT_SCHEMA = 1;

// The scan's read evidence as the dialog sees it.
using ScanReadEvidence = ScanReadEvidenceView;

struct StorageHealthContext {
  std::uint32_t schema = STORAGE_HEALTH_CONTEXT_SCHEMA;
  std::string source_id;
  std::string inventory_revision;  // decimal
  std::string session;             // decimal
  bool physical_disk = false;
  std::optional<std::string> mapped_disk_source_id;
  std::optional<std::uint32_t> disk_number;  // only when a read is allowed
  bool registration_available = false;
  bool live_enabled = true;
  bool query_allowed = false;
  ScanReadEvidence risk;
  bool operator==(const StorageHealthContext&) const = default;
};

struct StorageHealthReply {
  StorageHealthContext context;
  std::string request;
  std::optional<std::string> observed_at_ms;  // milliseconds since 1970, decimal
  DriveHealthReport report;
  HealthCaution caution = HealthCaution::HealthEvidenceIncomplete;
};

// The disk number of a plain whole disk: a spec with no image descriptor,
// neither image nor volume nor acquisition mark, whose path is the device
// node <dev>/<name> of a whole disk of `roots`. None for anything else.
std::optional<std::uint32_t> physical_drive_number(const SourceSpec& spec,
                                                   const kld::platform::SysfsRoots& roots = {});

}  // namespace kld::engine
