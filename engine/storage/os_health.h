// The system's own view of a disk's health: the probe document a reader
// writes (number, serial, bus, status, failure flag, reliability counters and
// SMART pages), its strict parser, and the query that runs the reader on a
// thread of its own under a deadline and the run's cancel. The system's
// answer is advisory: every failure simply gives no data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "engine/sources/scan_control.h"
#include "engine/sources/storage_identity.h"
#include "engine/storage/health_report.h"
#include "platform/health_device.h"
#include "platform/sysfs.h"

namespace kld::engine {

// A longer probe document is not read.
inline constexpr std::size_t MAX_DISK_HEALTH_PROBE_BYTES = 1 << 20;
inline constexpr std::chrono::seconds DISK_HEALTH_PROBE_DEADLINE{12};
inline constexpr std::chrono::milliseconds DISK_HEALTH_POLL_STEP{40};

// The bus class (0 NVMe, 1 ATA, 2 SCSI, 3 USB) a probe's bus name stands for,
// compared with its ASCII letters upper-cased; none for any other name.
std::optional<std::uint8_t> bus_class_of_probe_name(std::string_view name);

// True for the canonical decimal text of an unsigned 64-bit number below the
// largest one.
bool canonical_counter_text(std::string_view text);

// The checked system data of a probe document about `identity`; none when it
// is not one JSON object of the probe's form about that disk, or says nothing.
// `device` is the SMART data the disk itself gave in the same run.
std::optional<WindowsHealth> parse_disk_health_json(kld::base::Bytes answer,
                                                    const HealthDiskIdentity& identity,
                                                    const std::optional<AtaSmartData>& device);

// Writes the probe document of a disk, or none. It runs on a thread of its own
// and should give up soon once `abandoned` is raised; its result is then
// dropped.
using DiskHealthProbeReader = std::function<std::optional<std::string>(
    const HealthDiskIdentity& identity, const std::atomic<bool>& abandoned)>;

struct DiskHealthQueryOptions {
  std::chrono::steady_clock::duration deadline = DISK_HEALTH_PROBE_DEADLINE;
  std::chrono::steady_clock::duration poll = DISK_HEALTH_POLL_STEP;
};

// The system's view of the disk: none when the bus class is not one it
// reads, the run is cancelled (before, or while the reader works: within
// one poll step), the deadline passes, or the document does not pass the
// parser. Never waits longer than the deadline and one poll step.
std::optional<WindowsHealth> query_disk_health(const HealthDiskIdentity& identity,
                                               const std::optional<AtaSmartData>& device,
                                               const ScanControl& control,
                                               const DiskHealthProbeReader& reader,
                                               DiskHealthQueryOptions options = {});

// The reader of this machine, from sysfs: the disk's numbers, serial and bus
// class before and after (any difference: none), and between them the
// temperatures of the disk's hwmon (the NVMe controller's or drivetemp's)
// and, for ATA and USB disks, the SMART threshold page read through the
// read-only health transport. The system keeps no verdict, failure flag or
// reliability counters here.
DiskHealthProbeReader system_disk_health_probe(kld::platform::SysfsRoots roots = {},
                                               std::shared_ptr<const kld::platform::HealthIoctls>
                                                   ioctls = kld::platform::system_health_ioctls());

// A hwmon millidegree text as whole degrees (truncated); none unless a
// decimal integer giving 1 to 254 degrees.
std::optional<std::uint8_t> hwmon_degrees(std::string_view text);

}  // namespace kld::engine
