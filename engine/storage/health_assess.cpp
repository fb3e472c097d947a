/*
 * A health run first refuses requests whose disk, reservation and registration do not agree, then
 * reads the device and afterwards, where the outcome allows it, asks the operating system for its
 * own view. The device stage brackets its health and identify requests between two descriptor
 * reads, so data from a swapped disk is never reported as observed. The first read is also matched
 * against the registered hashes. One deadline and one stop control run through the stage. The
 * finished report then feeds the choice of caution, in which signs of damage are weighed before
 * gaps in the evidence.
 */
#include "engine/storage/health_assess.h"

#include <algorithm>

#include "engine/storage/health_decode.h"
#include "engine/storage/health_device.h"
#include "zephrin/device/descriptor.h"

namespace kld::engine {
namespace {

using Availability = HealthAvailability;

// The disk's own part of the run, up to closing the drive (the device is
// released when this returns).
DriveHealthReport device_stage(std::uint32_t n, const HealthDiskIdentity& identity,
                               const ScanControlPtr& control, const HealthRunEnvironment& env) {
  // The deadline is fixed once, before the open, so opening and all later steps share one
  // allowance (5 seconds by default) instead of each getting its own.
  const auto deadline = HealthClock::now() + env.device_deadline;
  // Cancellation is tested first, so a run that is both stopped and out of time reports Cancelled.
  // An empty result means the run may go on.
  auto stopped = [&]() -> std::optional<Availability> {
    if (health_must_stop(*control)) return Availability::Cancelled;
    if (HealthClock::now() >= deadline) return Availability::TimedOut;
    return std::nullopt;
  };
  // Checking before the open means that a run already stopped never touches the device.
  if (auto a = stopped()) return empty_drive_health_report(n, *a);
  auto device = open_disk_for_health(n, control, deadline, env.roots, env.ioctls);
  if (!device) {
    auto r = empty_drive_health_report(n, device.error().availability);
    r.os_error = device.error().os_error;
    return r;
  }
  // The requests take this counter by reference, so a failure report can tell how far the run
  // came. Each descriptor query that succeeds adds two and each health or identify request adds
  // one.
  std::uint8_t completed = 0;
  BusKind bus = BusKind::Unknown;
  std::optional<HealthMethod> method;
  // The captures are by reference, so each failure carries the bus, method and count known at that
  // moment. Everything else starts empty, which keeps undecoded or unproven health data out of a
  // failed report.
  auto fail = [&](Availability a, std::optional<std::uint32_t> os_error = std::nullopt) {
    auto r = empty_drive_health_report(n, a);
    r.bus = bus;
    r.method = method;
    r.os_error = os_error;
    r.completed_queries = completed;
    return r;
  };

  auto first = query_storage_descriptor(*device, n, completed);
  if (!first) return fail(first.error().availability, first.error().os_error);
  bus = first->bus;
  const auto bus_type = zephrin::device::read_descriptor(device->roots, device->whole).bus_type;
  // A missing serial or model is treated like a wrong one, since the disk then cannot be shown to
  // be the registered one. The two prefixes are part of the hashed text and must match those used
  // when the identity was made, or no disk would pass.
  if (!first->serial || !first->product ||
      bus_class_of_bus_type(static_cast<std::uint32_t>(bus_type)) != identity.bus_class ||
      tagged_sha256("KLD health serial v1:", *first->serial) != identity.serial_hash ||
      tagged_sha256("KLD health model v1:", *first->product) != identity.model_hash)
    return fail(Availability::DeviceChanged);

  // The bus is judged only after the identity matched, so an unregistered virtual disk reports
  // DeviceChanged rather than Unsupported. USB takes the default here and may change its method
  // below.
  switch (bus) {
    case BusKind::Virtual:
    case BusKind::Other:
      return fail(Availability::Unsupported);
    case BusKind::Unknown:
      return fail(Availability::Unavailable);
    case BusKind::Nvme:
      method = HealthMethod::NvmeHealthLog;
      break;
    default:
      method = HealthMethod::OsFailurePrediction;
      break;
  }
  std::optional<std::vector<std::uint8_t>> health;
  if (bus == BusKind::Usb) {
    // A bridge may pass NVMe through; one that cannot is asked as ATA.
    if (auto a = stopped()) return fail(*a);
    auto r = send_health_request(*device, HealthRequestKind::NvmeHealthLog, completed);
    if (r) {
      method = HealthMethod::NvmeHealthLog;
      health = std::move(*r);
    } else if (r.error().availability >= Availability::DeviceChanged) {
      // The test relies on the order of the enumerators: DeviceChanged and those after it end the
      // run, while lower ones, such as a refused request, lead on to the ATA attempt.
      return fail(r.error().availability, r.error().os_error);
    }
  }
  // A USB bridge that passed the NVMe log through has already filled this, so the log is not
  // requested twice.
  if (!health) {
    auto r = send_health_request(*device,
                                 method == HealthMethod::NvmeHealthLog
                                     ? HealthRequestKind::NvmeHealthLog
                                     : HealthRequestKind::FailurePrediction,
                                 completed);
    // Unlike the trial on the bridge, there is nothing left to fall back to, so any error ends the
    // stage.
    if (!r) return fail(r.error().availability, r.error().os_error);
    health = std::move(*r);
  }

  if (auto a = stopped()) return fail(*a);
  // This stays empty for an NVMe disk behind USB and for buses that are neither NVMe, ATA, SATA
  // nor USB. Those runs finish without protocol data.
  std::optional<HealthRequestKind> identify;
  if (bus == BusKind::Nvme)
    identify = HealthRequestKind::NvmeIdentify;
  else if (method == HealthMethod::OsFailurePrediction &&
           (bus == BusKind::Ata || bus == BusKind::Sata || bus == BusKind::Usb))
    identify = HealthRequestKind::AtaIdentify;
  std::optional<AtaIdentity> protocol;
  // Identify data is optional: an error ordered below DeviceChanged leaves the protocol empty and
  // the run continues.
  if (identify) {
    auto r = send_health_request(*device, *identify, completed);
    if (r)
      protocol = decode_identify_data(*r, *identify == HealthRequestKind::NvmeIdentify
                                              ? IdentifyKind::Nvme
                                              : IdentifyKind::Ata);
    else if (r.error().availability >= Availability::DeviceChanged)
      return fail(r.error().availability, r.error().os_error);
  }

  // The descriptor is read again after the last request. Comparing it with the first read shows
  // whether the disk was exchanged while its data was being collected, which a single check at the
  // start could not.
  auto second = query_storage_descriptor(*device, n, completed);
  if (!second) return fail(second.error().availability, second.error().os_error);
  if (second->device_number != first->device_number ||
      second->partition_number != first->partition_number || second->bus != first->bus ||
      second->descriptor != first->descriptor)
    return fail(Availability::DeviceChanged);

  auto report = empty_drive_health_report(n, Availability::Observed);
  report.bus = bus;
  report.method = method;
  report.completed_queries = completed;
  report.protocol = protocol;
  // The decoders write into the report itself. If one fails, the partly filled report is dropped
  // and a fresh one from the failure helper is returned.
  const auto decoded = method == HealthMethod::NvmeHealthLog
                           ? decode_nvme_health_log(*health, report)
                           : decode_failure_prediction(*health, report);
  if (!decoded) return fail(Availability::Malformed);
  // Even a fully decoded report is given up if the stop or the deadline came in the meantime.
  if (auto a = stopped()) return fail(*a);
  return report;
}

}  // namespace

std::expected<DriveHealthReport, std::string_view> assess_storage_health(
    std::optional<std::uint32_t> source_disk, const HealthDiskIdentity& identity,
    const std::vector<std::uint32_t>& reserved, const ScanControlPtr& control,
    const HealthRunEnvironment& env) {
  if (!source_disk) return std::unexpected(HEALTH_NEEDS_WHOLE_DISK_TEXT);
  const std::uint32_t n = *source_disk;
  // Exactly one reservation is accepted. A list that holds the right disk and one more, such as
  // {3, 4} for disk 3, is refused as well.
  if (reserved.size() != 1 || reserved.front() != n)
    return std::unexpected(HEALTH_NEEDS_RESERVATION_TEXT);
  if (identity.disk != n) return std::unexpected(HEALTH_REGISTRATION_CHANGED_TEXT);
  // A run handed no control is one nobody can stop.
  const ScanControlPtr run = control ? control : ScanControl::create();

  auto report = device_stage(n, identity, run, env);
  // This too depends on enumerator order: outcomes up to AccessDenied leave the disk's identity
  // undisputed, so the system's view is still useful. DeviceChanged, Malformed and Unsupported lie
  // beyond it and skip the query.
  if (report.availability <= Availability::AccessDenied && !run->is_stopped())
    report.windows = query_disk_health(identity, report.ata, *run, env.os_reader, env.os_options);
  // A stop during the system query arrives after the device stage has finished, so it is caught
  // here. The bus, method and count survive, but the health data does not.
  if (run->is_stopped()) {
    auto cancelled = empty_drive_health_report(n, Availability::Cancelled);
    cancelled.method = report.method;
    cancelled.bus = report.bus;
    cancelled.completed_queries = report.completed_queries;
    return cancelled;
  }
  return report;
}

bool windows_health_degraded(const WindowsHealth& w, const std::optional<AtaSmartData>& device) {
  if (w.status == WindowsHealthStatus::Warning || w.status == WindowsHealthStatus::Unhealthy)
    return true;
  if (w.predicted_failure == true) return true;
  // The system's SMART data takes precedence as a whole. The device's attributes are used only
  // when the system has none, and the two are not merged.
  if (const auto& smart = w.ata ? w.ata : device) {
    for (const auto& a : smart->attributes)
      for (const auto& t : w.thresholds)
        if (t.id == a.id && t.value > 0 && a.current <= t.value) return true;
  }
  const auto& c = w.counters;
  // Wear of 99 still passes and 100 does not.
  if (c.wear && *c.wear > 99) return true;
  // These counters are decimal text, so the test is for any text other than "0" and needs no
  // number conversion. An absent counter is no evidence of damage.
  if ((c.read_uncorrected && *c.read_uncorrected != "0") ||
      (c.write_uncorrected && *c.write_uncorrected != "0"))
    return true;
  // Both readings must be present, and a temperature equal to the maximum counts as degraded.
  return c.temperature && c.temperature_max && *c.temperature >= *c.temperature_max;
}

HealthCaution choose_health_caution(const std::optional<DriveHealthReport>& report,
                                    ReadErrorRisk risk) {
  // Observed read errors decide the advice even when there is no health report at all.
  if (risk == ReadErrorRisk::ReadErrorsObserved) return HealthCaution::MinimizeReadsConsiderImaging;
  if (!report) return HealthCaution::HealthEvidenceIncomplete;
  if (report->assessment == HealthAssessment::WarningReported)
    return HealthCaution::MinimizeReadsConsiderImaging;
  // The system's view is weighed before availability, so a disk whose device stage was denied
  // access can still bring the stronger advice.
  if (report->windows && windows_health_degraded(*report->windows, report->ata))
    return HealthCaution::MinimizeReadsConsiderImaging;
  // The checks for missing evidence come after the damage checks. Moved up, they would hide a
  // reported warning behind an incomplete result.
  if (risk == ReadErrorRisk::Unknown) return HealthCaution::HealthEvidenceIncomplete;
  if (report->availability != HealthAvailability::Observed)
    return HealthCaution::HealthEvidenceIncomplete;
  return report->assessment == HealthAssessment::NoWarningReported
             ? HealthCaution::NoSafetyGuarantee
             : HealthCaution::HealthEvidenceIncomplete;
}

}  // namespace kld::engine
