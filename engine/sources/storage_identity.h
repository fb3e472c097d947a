// The privacy hashes that recognise a drive again without keeping its serial
// number or model: tagged SHA-256 digests of the cleaned texts, with the
// drive's protocol family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "engine/source_records/source_spec.h"
#include "platform/sysfs.h"
#include "zephrin/device/drives.h"

namespace kld::engine {

// 255 marks a record without a usable identity.
inline constexpr std::uint8_t NO_BUS_CLASS = 255;

struct HealthDiskIdentity {
  std::uint32_t disk = 0;
  kld::base::Sha256Digest serial_hash{};
  kld::base::Sha256Digest serial_uniqueness_hash{};
  kld::base::Sha256Digest model_hash{};
  std::uint8_t bus_class = NO_BUS_CLASS;
  bool operator==(const HealthDiskIdentity&) const = default;
};

// 0 NVMe, 1 ATA, 2 SCSI, 3 USB, 4 SD/MMC, 5 virtual, 6 anything else.
std::uint8_t bus_class_of(zephrin::device::BusKind bus);
// The same classes by the finer storage bus type (its number, 0 to 17; any
// other number is class 6).
std::uint8_t bus_class_of_bus_type(std::uint32_t bus_type);

// SHA-256 of the tag's bytes followed by the text's.
kld::base::Sha256Digest tagged_sha256(std::string_view tag, std::string_view text);

// Without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Trimmed of Unicode white space; none unless 1 to 256 bytes of printable ASCII
// without "?".
std::optional<std::string> clean_identity_text(std::string_view text);

// None when the serial or the model is missing, unusable or a placeholder,
// or when the bus class is 255.
std::optional<HealthDiskIdentity> hash_disk_identity(std::uint32_t disk,
                                                     const std::optional<std::string>& serial,
                                                     const std::optional<std::string>& model,
                                                     std::uint8_t bus_class);

// True when the serial, cleaned as an identity text, hashes to the
// identity's serial hash.
bool hash_disk_serial(const HealthDiskIdentity& identity, std::string_view serial);

// The disk number of a plain whole-disk device SourceSpec (no descriptor, no
// image, volume or mapped mark) whose path is the device path of one of
// `disks` (compared as text); none for anything else.
std::optional<std::uint32_t> spec_physical_disk_number(
    const SourceSpec& spec, const std::vector<kld::platform::WholeDisk>& disks);
// The same over the machine's whole disks.
std::optional<std::uint32_t> spec_physical_disk_number(
    const SourceSpec& spec, const kld::platform::SysfsRoots& roots = {});

}  // namespace kld::engine
