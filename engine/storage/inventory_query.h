// Asking the machine for its storage inventory: a reader thread gathers the
// facts from sysfs, udev and the mount table and writes the inventory
// document; the caller waits for it up to a deadline and reads it. Never an
// error: whatever goes wrong gives the empty inventory.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/storage/storage_inventory.h"
#include "platform/sysfs.h"

namespace kld::engine {

inline constexpr std::chrono::milliseconds INVENTORY_DEADLINE{10'000};

struct InventorySources {
  kld::platform::SysfsRoots roots;
  std::string mountinfo = "/proc/self/mountinfo";
};

// The document of what the machine shows now. Disks without a table type in
// udev are opened read-only to detect it.
std::string build_inventory_document(const InventorySources& sources);

// Fills each legacy row's PCI Express links when exactly one disk has its
// index and that disk's bus type is exactly "NVMe"; the row's device id is
// its sysfs device path.
void add_pcie_links(Inventory& inventory, const kld::platform::SysfsRoots& roots);

struct InventoryQuery {
  InventorySources sources;
  std::chrono::milliseconds deadline = INVENTORY_DEADLINE;
  // Replaces the reader's body (a document, or none for a failed read).
  std::function<std::optional<std::string>()> reader;
};

Inventory query_storage_inventory(const InventoryQuery& query = {});

}  // namespace kld::engine
