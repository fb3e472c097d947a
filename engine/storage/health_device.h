// The device side of a health run: opening the disk for queries only, the
// six kinds of request with their checks, counting and waits, and the
// identity pair that proves the open disk is the listed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/sources/scan_control.h"
#include "engine/storage/health_enums.h"
#include "engine/storage/source_storage_info.h"
#include "platform/health_device.h"
#include "platform/sysfs.h"
#include "zephrin/device/descriptor.h"

namespace kld::engine {

struct HealthRequestError {
  HealthAvailability availability = HealthAvailability::Unavailable;
  std::optional<std::uint32_t> os_error;  // the errno of a failed call
  bool operator==(const HealthRequestError&) const = default;
};

enum class HealthRequestKind : std::uint8_t {
  DeviceNumber = 0,
  StorageDescriptor = 1,
  NvmeHealthLog = 2,
  FailurePrediction = 3,
  NvmeIdentify = 4,
  AtaIdentify = 5,
};

// The most bytes a reply of each kind may have.
std::size_t health_reply_limit(HealthRequestKind kind);

using HealthClock = std::chrono::steady_clock;

struct HealthDevice {
  kld::platform::HealthDisk disk;
  ScanControlPtr control;
  HealthClock::time_point deadline;
  std::uint32_t number = 0;
  kld::platform::SysfsRoots roots;
  kld::platform::WholeDisk whole;
  std::shared_ptr<const kld::platform::HealthIoctls> ioctls;
};

// The run's stop test: cancelled, or the stop flag raised.
bool health_must_stop(const ScanControl& control);

std::expected<HealthDevice, HealthRequestError> open_disk_for_health(
    std::uint32_t number, ScanControlPtr control, HealthClock::time_point deadline,
    kld::platform::SysfsRoots roots = {},
    std::shared_ptr<const kld::platform::HealthIoctls> ioctls =
        kld::platform::system_health_ioctls());

// One request; on success `completed` counts it, and a stop or the deadline
// reached meanwhile still drops the reply.
std::expected<std::vector<std::uint8_t>, HealthRequestError> send_health_request(
    HealthDevice& device, HealthRequestKind kind, std::uint8_t& completed);

struct StorageDescriptorInfo {
  std::uint32_t device_number = 0;
  std::uint32_t partition_number = 0;
  // The descriptor record as bytes, compared whole between passes.
  std::vector<std::uint8_t> descriptor;
  BusKind bus = BusKind::Unknown;
  std::optional<std::string> serial;   // through clean_identity_text
  std::optional<std::string> product;  // through clean_identity_text
};

// Kinds 0 and 1: the open disk must be disk `number` as a whole disk, and its
// descriptor readable.
std::expected<StorageDescriptorInfo, HealthRequestError> query_storage_descriptor(
    HealthDevice& device, std::uint32_t number, std::uint8_t& completed);

}  // namespace kld::engine
