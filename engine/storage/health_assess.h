// One health run for one registered physical disk: the admission checks, the
// device stage (the disk's identity before and after, its health data and
// identify data), the system's view, and the report it all ends in. Beside
// it, the advice sent with a health reply and the test for a system view that
// shows a degraded disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/sources/scan_control.h"
#include "engine/sources/storage_identity.h"
#include "engine/storage/health_enums.h"
#include "engine/storage/health_report.h"
#include "engine/storage/os_health.h"
#include "platform/health_device.h"
#include "platform/sysfs.h"

namespace kld::engine {

inline constexpr std::string_view HEALTH_NEEDS_WHOLE_DISK_TEXT =
    "Storage health requires an ordinary whole physical disk";
inline constexpr std::string_view HEALTH_NEEDS_RESERVATION_TEXT =
    "Storage health requires the exact physical disk reservation";
inline constexpr std::string_view HEALTH_REGISTRATION_CHANGED_TEXT =
    "Storage health registration changed; refresh sources";

inline constexpr std::chrono::seconds HEALTH_DEVICE_DEADLINE{5};

// Where a run looks: the sysfs roots and health transport of the device
// stage, and the system view's reader (which has its own roots: a test that
// moves one moves both).
struct HealthRunEnvironment {
  kld::platform::SysfsRoots roots;
  std::shared_ptr<const kld::platform::HealthIoctls> ioctls = kld::platform::system_health_ioctls();
  DiskHealthProbeReader os_reader = system_disk_health_probe();
  DiskHealthQueryOptions os_options;
  std::chrono::steady_clock::duration device_deadline = HEALTH_DEVICE_DEADLINE;
};

// `source_disk` is the disk number of the source's SourceSpec when it
// names a plain whole physical disk; `reserved` the disks reserved for the
// source. An error is one of the three refusal texts above; every other
// outcome is a report.
std::expected<DriveHealthReport, std::string_view> assess_storage_health(
    std::optional<std::uint32_t> source_disk, const HealthDiskIdentity& identity,
    const std::vector<std::uint32_t>& reserved, const ScanControlPtr& control,
    const HealthRunEnvironment& env = {});

// The advice for a report (none when the run gave none) and the risk of the
// scan's read evidence shown with it.
HealthCaution choose_health_caution(const std::optional<DriveHealthReport>& report,
                                    ReadErrorRisk risk);

// True when the system's view shows a degraded disk; `device` is the disk's
// own SMART data, used when the system has none.
bool windows_health_degraded(const WindowsHealth& windows,
                             const std::optional<AtaSmartData>& device);

}  // namespace kld::engine
