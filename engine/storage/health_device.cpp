/*
 * Finds a disk by its number, opens it, and sends it one request at a time under a shared stop
 * control and deadline. open_disk_for_health builds the HealthDevice that the later calls need,
 * and send_health_request uses its stored control, deadline and roots for each request. Identity
 * requests are answered from an identity check and sysfs, while the other kinds go through the
 * open disk's query call. query_storage_descriptor joins the two identity requests, device number
 * first. Platform failures are turned into a HealthAvailability before they reach the caller.
 */
#include "engine/storage/health_device.h"

#include <cerrno>

#include "base/bytes.h"
#include "engine/sources/storage_identity.h"

namespace kld::engine {
namespace {

namespace pf = kld::platform;

constexpr std::size_t DEVICE_NUMBER_BYTES = 12;
constexpr std::uint32_t FILE_DEVICE_DISK = 7;
constexpr std::uint32_t WHOLE_DISK_PARTITION = 0xFFFFFFFF;
constexpr std::size_t DESCRIPTOR_LIMIT = 4096;

HealthAvailability availability_of(pf::HealthFailure f) {
  switch (f) {
    case pf::HealthFailure::Unsupported:
      return HealthAvailability::Unsupported;
    case pf::HealthFailure::AccessDenied:
      return HealthAvailability::AccessDenied;
    case pf::HealthFailure::DeviceChanged:
      return HealthAvailability::DeviceChanged;
    case pf::HealthFailure::TimedOut:
      return HealthAvailability::TimedOut;
    case pf::HealthFailure::Malformed:
      return HealthAvailability::Malformed;
    case pf::HealthFailure::Cancelled:
      return HealthAvailability::Cancelled;
    case pf::HealthFailure::Unavailable:
      return HealthAvailability::Unavailable;
  }
  // Reached by a value that matches no case, which then reads as Unavailable. With no default
  // label above, a compiler that warns about switches can point out a new failure without a case.
  return HealthAvailability::Unavailable;
}

HealthRequestError error_of(const pf::HealthIoError& e) {
  HealthRequestError out{availability_of(e.failure), std::nullopt};
  // A negative errno is dropped, since the cast would turn -1 into 4294967295.
  if (e.os_error && *e.os_error >= 0) out.os_error = static_cast<std::uint32_t>(*e.os_error);
  return out;
}

HealthRequestError only(HealthAvailability a) { return {a, std::nullopt}; }

std::optional<HealthRequestError> stop_or_deadline(const HealthDevice& d) {
  // The stop is tested before the deadline, so a run that is both stopped and late reports
  // Cancelled. With a null control only the deadline counts, and the exact instant of the deadline
  // is already too late.
  if (d.control && health_must_stop(*d.control)) return only(HealthAvailability::Cancelled);
  if (HealthClock::now() >= d.deadline) return only(HealthAvailability::TimedOut);
  return std::nullopt;
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Low byte first, matching the le32 reads in query_storage_descriptor: 7 becomes 07 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The descriptor record, one "key=value" line per member, in a fixed order.
std::vector<std::uint8_t> descriptor_bytes(const zephrin::device::DriveDescriptor& d) {
  std::string text;
  // An absent value is written as "serial!" and an empty one as "serial=", so the two stay
  // different when records are compared as bytes.
  auto line = [&](std::string_view key, const std::optional<std::string>& v) {
    text += key;
    text += v ? "=" + *v : std::string("!");
    text += '\n';
  };
  line("vendor", d.vendor);
  line("product", d.product);
  line("serial", d.serial);
  line("firmware", d.firmware);
  line("removable",
       d.removable ? std::optional<std::string>(*d.removable ? "1" : "0") : std::nullopt);
  line("bus", std::string(zephrin::device::bus_kind_name(d.bus)));
  line("bus_type", std::string(zephrin::device::storage_bus_type_text(d.bus_type)));
  line("device_path", d.device_path);
  return {text.begin(), text.end()};
}

pf::HealthProtocol protocol_of(HealthRequestKind kind, BusKind bus) {
  // The NVMe kinds fix the protocol whatever the bus is. For the other kinds the bus decides, and
  // a bus that is not Scsi, Sas or Raid, Unknown included, goes out as Ata.
  if (kind == HealthRequestKind::NvmeHealthLog || kind == HealthRequestKind::NvmeIdentify)
    return pf::HealthProtocol::Nvme;
  if (bus == BusKind::Scsi || bus == BusKind::Sas || bus == BusKind::Raid)
    return pf::HealthProtocol::Scsi;
  return pf::HealthProtocol::Ata;
}

BusKind bus_of(const zephrin::device::DriveDescriptor& d) {
  return bus_kind_of_bus_number(static_cast<std::uint32_t>(d.bus_type));
}

}  // namespace

std::size_t health_reply_limit(HealthRequestKind kind) {
  switch (kind) {
    case HealthRequestKind::DeviceNumber:
      return DEVICE_NUMBER_BYTES;
    case HealthRequestKind::StorageDescriptor:
      return DESCRIPTOR_LIMIT;
    case HealthRequestKind::NvmeHealthLog:
    case HealthRequestKind::AtaIdentify:
      return 512;
    case HealthRequestKind::FailurePrediction:
      return 516;
    case HealthRequestKind::NvmeIdentify:
      return 4096;
  }
  // A kind without a case gets limit 0, so send_health_request would refuse any reply that is not
  // empty.
  return 0;
}

bool health_must_stop(const ScanControl& control) {
  return control.state() == RunState::Cancelled || control.stop_flag();
}

std::expected<HealthDevice, HealthRequestError> open_disk_for_health(
    std::uint32_t number, ScanControlPtr control, HealthClock::time_point deadline,
    pf::SysfsRoots roots, std::shared_ptr<const pf::HealthIoctls> ioctls) {
  HealthDevice probe{pf::HealthDisk::adopt(-1), control, deadline, number, roots, {}, ioctls};
  if (auto e = stop_or_deadline(probe)) return std::unexpected(*e);
  std::optional<pf::WholeDisk> whole;
  // The loop does not stop at the first match, so the last entry with this number would win.
  for (auto& d : pf::list_whole_disks(roots))
    if (d.number == number) whole = std::move(d);
  if (!whole) return std::unexpected(HealthRequestError{HealthAvailability::Unavailable, ENOENT});
  // This must come before the device is built below, which moves both whole and roots away.
  auto disk = pf::HealthDisk::open(whole->dev_path, whole->major, whole->minor, roots.sysfs);
  if (!disk) return std::unexpected(error_of(disk.error()));
  HealthDevice device{std::move(*disk), std::move(control), deadline,         number,
                      std::move(roots), std::move(*whole),  std::move(ioctls)};
  // Listing and opening take time, so a stop or deadline reached meanwhile turns an opened disk
  // into an error.
  if (auto e = stop_or_deadline(device)) return std::unexpected(*e);
  return device;
}

std::expected<std::vector<std::uint8_t>, HealthRequestError> send_health_request(
    HealthDevice& device, HealthRequestKind kind, std::uint8_t& completed) {
  if (auto e = stop_or_deadline(device)) return std::unexpected(*e);
  std::vector<std::uint8_t> reply;
  switch (kind) {
    case HealthRequestKind::DeviceNumber: {
      // The number put in the reply is the one kept at opening, so the node's major and minor are
      // checked again before it is repeated.
      if (auto c = device.disk.check_identity(device.whole.major, device.whole.minor); !c)
        return std::unexpected(error_of(c.error()));
      // The disk as the kernel names it now: a partition has a folder with
      // a "partition" file.
      auto dir = pf::sysfs_dir_of_numbers(device.roots, device.whole.major, device.whole.minor);
      const bool partition = dir && pf::read_attribute(*dir + "/partition").has_value();
      put_le32(reply, FILE_DEVICE_DISK);
      put_le32(reply, device.number);
      // For number 8388608 on a whole disk the 12 bytes are 07 00 00 00, 00 00 80 00, FF FF FF FF.
      // A partition gets 1 here, which query_storage_descriptor refuses.
      put_le32(reply, partition ? 1 : WHOLE_DISK_PARTITION);
      break;
    }
    case HealthRequestKind::StorageDescriptor:
      reply = descriptor_bytes(zephrin::device::read_descriptor(device.roots, device.whole));
      break;
    // The remaining four kinds are sent to the open disk. FailurePrediction is the last arm of the
    // chain below, so a newly added kind would be sent as that query unless it gets its own arm.
    default: {
      const auto bus = bus_of(zephrin::device::read_descriptor(device.roots, device.whole));
      const pf::HealthQuery query =
          kind == HealthRequestKind::NvmeHealthLog  ? pf::HealthQuery::NvmeHealthLog
          : kind == HealthRequestKind::NvmeIdentify ? pf::HealthQuery::NvmeIdentify
          : kind == HealthRequestKind::AtaIdentify  ? pf::HealthQuery::AtaIdentify
                                                    : pf::HealthQuery::FailurePrediction;
      const auto control = device.control;
      auto r = device.disk.query(
          query, protocol_of(kind, bus),
          [control] { return control && health_must_stop(*control); }, device.deadline,
          device.ioctls);
      // A failed query returns here, before the count goes up.
      if (!r) return std::unexpected(error_of(r.error()));
      reply = std::move(*r);
      break;
    }
  }
  // Counted before the checks below, so a reply dropped as Cancelled, TimedOut or Malformed has
  // still been counted.
  ++completed;
  if (auto e = stop_or_deadline(device)) return std::unexpected(*e);
  // Only the upper bound is checked; a caller that needs an exact length must test it, as
  // query_storage_descriptor does.
  if (reply.size() > health_reply_limit(kind))
    return std::unexpected(only(HealthAvailability::Malformed));
  return reply;
}

std::expected<StorageDescriptorInfo, HealthRequestError> query_storage_descriptor(
    HealthDevice& device, std::uint32_t number, std::uint8_t& completed) {
  auto n = send_health_request(device, HealthRequestKind::DeviceNumber, completed);
  if (!n) return std::unexpected(n.error());
  auto f = kld::base::fixed<DEVICE_NUMBER_BYTES>(*n);
  // Exactly 12 bytes are wanted, and the partition field may be 0 or 0xFFFFFFFF. A `number` other
  // than the one the device was opened with also ends as DeviceChanged.
  if (!f || n->size() != DEVICE_NUMBER_BYTES || f->le32<0>() != FILE_DEVICE_DISK ||
      f->le32<4>() != number || (f->le32<8>() != 0 && f->le32<8>() != WHOLE_DISK_PARTITION))
    return std::unexpected(only(HealthAvailability::DeviceChanged));
  StorageDescriptorInfo info;
  info.device_number = f->le32<4>();
  info.partition_number = f->le32<8>();
  auto d = send_health_request(device, HealthRequestKind::StorageDescriptor, completed);
  if (!d) return std::unexpected(d.error());
  if (d->empty()) return std::unexpected(only(HealthAvailability::Malformed));
  // The reply is flat text, so the typed fields come from a second read of the record and not from
  // parsing those bytes.
  const auto record = zephrin::device::read_descriptor(device.roots, device.whole);
  info.descriptor = std::move(*d);
  info.bus = bus_of(record);
  if (record.serial) info.serial = clean_identity_text(*record.serial);
  if (record.product) info.product = clean_identity_text(*record.product);
  return info;
}

}  // namespace kld::engine
