// What the machine knows of its disks, partitions and physical media: the
// inventory document (one JSON object of four row lists) and its record.
// Texts are kept as given; cleaning happens where they are used.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json_error.h"

namespace kld::engine {

// The most rows of each list the inventory keeps; later ones are dropped.
inline constexpr std::size_t MAX_INVENTORY_DISKS = 64;
inline constexpr std::size_t MAX_INVENTORY_PARTITIONS = 1024;
// A larger document is not read at all.
inline constexpr std::size_t MAX_INVENTORY_DOCUMENT_BYTES = 4194304;

struct InventoryDisk {
  std::optional<std::uint32_t> number;
  std::optional<std::string> unique_id;
  std::optional<std::string> serial_number;
  std::optional<std::string> model;
  std::optional<std::string> firmware_version;
  std::optional<std::uint32_t> logical_sector_size;
  std::optional<std::uint32_t> physical_sector_size;
  std::optional<std::string> partition_style;
  std::optional<std::string> bus_type;
  std::optional<bool> is_boot;
  std::optional<bool> is_system;
  std::optional<bool> is_offline;
  std::optional<bool> is_read_only;
  bool operator==(const InventoryDisk&) const = default;
};

struct InventoryPartition {
  std::optional<std::uint32_t> disk_number;
  std::optional<std::string> kernel_name;
  std::optional<std::string> drive_letter;
  std::optional<std::string> gpt_type;
  std::optional<std::uint32_t> mbr_type;
  std::optional<bool> is_active;
  std::optional<bool> is_boot;
  std::optional<bool> is_system;
  std::optional<bool> is_hidden;
  std::optional<bool> is_read_only;
  std::optional<bool> is_offline;
  // Where the partition's file system is mounted, sorted, each once.
  std::vector<std::string> mount_points;
  bool operator==(const InventoryPartition&) const = default;
};

struct InventoryPhysical {
  std::optional<std::string> unique_id;
  std::optional<std::string> serial_number;
  std::optional<std::string> media_type;
  std::optional<std::string> firmware_version;
  std::optional<std::string> model;
  std::optional<std::uint32_t> spindle_speed;
  std::optional<bool> is_write_cache_enabled;
  std::optional<std::string> health_status;
  bool operator==(const InventoryPhysical&) const = default;
};

struct InventoryLegacy {
  std::uint32_t index = 0;
  std::optional<std::string> media_type;
  std::optional<std::string> model;
  std::optional<std::string> firmware_revision;
  std::optional<std::string> serial_number;
  std::optional<std::string> pnp_device_id;
  // Never read from the document: set from the controller afterwards.
  std::optional<std::string> pcie_current;
  std::optional<std::string> pcie_max;
  bool operator==(const InventoryLegacy&) const = default;
};

// The empty inventory (four empty lists) is the answer to every failure.
struct Inventory {
  std::vector<InventoryDisk> disks;
  std::vector<InventoryPartition> partitions;
  std::vector<InventoryPhysical> media;
  std::vector<InventoryLegacy> legacy;
  bool empty() const {
    return disks.empty() && partitions.empty() && media.empty() && legacy.empty();
  }
  bool operator==(const Inventory&) const = default;
};

// One JSON document with JSON white space around it and nothing else. A
// duplicate key, a value of the wrong type or a number out of range fails
// the whole document; unknown keys are skipped.
std::expected<Inventory, JsonError> parse_storage_inventory(std::string_view document);

// "PCIe {speed}.0 x{width}" for a speed of 1 to 6 and a width of 1, 2, 4, 8,
// 12, 16 or 32; nothing otherwise.
std::optional<std::string> format_pcie_link(std::optional<std::uint32_t> speed,
                                            std::optional<std::uint32_t> width);

}  // namespace kld::engine
