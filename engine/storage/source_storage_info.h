// The storage block at the end of each source row: partition style and type,
// status words, media, bus and the device details of a physical disk, built
// from the storage inventory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json_writer.h"
#include "engine/storage/storage_inventory.h"

namespace kld::engine {

// The bus of a disk as the health report names it.
enum class BusKind : std::uint8_t {
  Ata,
  Sata,
  Nvme,
  Usb,
  Raid,
  Scsi,
  Sas,
  Virtual,
  Other,
  Unknown
};
inline constexpr std::array<std::string_view, 10> BUS_KIND_TEXTS = {
    "Ata", "Sata", "Nvme", "Usb", "Raid", "Scsi", "Sas", "Virtual", "Other", "Unknown"};

// The bus kind of a storage bus type number (0 unknown ... 17 NVMe).
BusKind bus_kind_of_bus_number(std::uint32_t number);

struct DeviceInfo {
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::optional<std::string> firmware;
  std::optional<std::uint32_t> logical_sector_size;
  std::optional<std::uint32_t> physical_sector_size;
  std::optional<std::uint32_t> rotation_rpm;
  std::optional<bool> write_cache_enabled;
  std::vector<std::string> drive_letters;
  std::optional<std::string> pcie_current;
  std::optional<std::string> pcie_max;
  std::optional<std::string> windows_health;
  bool operator==(const DeviceInfo&) const = default;
};

struct SourceStorageInfo {
  std::optional<std::string> partition_type;   // the table style ("GPT", "MBR", "RAW")
  std::optional<std::string> partition_style;  // the partition's type name
  std::vector<std::string> status;
  std::optional<std::string> media_type;
  std::optional<std::string> bus_type;
  std::optional<DeviceInfo> device_info;
  std::string health_revision;  // set by the caller
  bool operator==(const SourceStorageInfo&) const = default;
};

// The row a storage block is built for.
struct StorageSourceRow {
  std::string id;    // "volume-<kname>" for a volume
  std::string path;  // "/dev/<kname>" for a physical disk
  bool image = false;
  std::string filesystem;
  bool is_volume = false;
};

// The filesystem text of a drive that could not be opened.
inline constexpr std::string_view ACCESS_RESTRICTED_TEXT = "Access restricted";

// Unicode white space trimmed from both ends; empty, "unknown" or
// "unspecified" (any ASCII case) is missing.
std::optional<std::string> trim_text(const std::optional<std::string>& text);

// The physical row of a disk: the one with its unique id, else the one with
// its serial when no other disk has that serial.
const InventoryPhysical* find_physical_row(const Inventory& inv, const InventoryDisk& disk);

// Every "Online" and "None" removed, the rest in order.
void strip_default_status(std::vector<std::string>& status);

// The names of partition types; nothing outside the tables.
std::optional<std::string_view> gpt_type_name(std::string_view lower_guid);
std::optional<std::string_view> mbr_type_name(std::uint32_t type);

// Never fails: what the inventory cannot tell stays missing.
SourceStorageInfo build_source_storage_info(const Inventory& inv, const StorageSourceRow& row);

// The members as JSON object members (each preceded by ","), keys in order;
// "deviceInfo" only when present.
void encode_source_storage_info_members(JsonOut& o, const SourceStorageInfo& info);
void encode_device_info(JsonOut& o, const DeviceInfo& info);
void encode_bus_kind(JsonOut& o, BusKind bus);

}  // namespace kld::engine
