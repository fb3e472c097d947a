// The physical-drive rows that open the source list: what the list shows,
// the SourceSpec a scan of the drive starts from (identity is taken then), and the
// drive's privacy hashes; and the order rows are sorted in by name.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/records/source_row.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/storage_identity.h"
#include "zephrin/device/drives.h"

namespace kld::engine {

struct PhysicalDiskRow {
  Source row;
  SourceSpec spec;
  // Accessible drives only.
  std::optional<HealthDiskIdentity> storage_identity;
};

// The drive's label is its kernel name (the device path after "/dev/"): the
// row is "Physical Disk {label}" when the display name is empty or the path
// itself, else "Disk {label} · {name}". Never fails: an inaccessible drive
// is "Access restricted", without a storage identity.
PhysicalDiskRow physical_disk_source_row(const zephrin::device::PhysicalDriveInfo& drive);
// In the order of the drive list.
std::vector<PhysicalDiskRow> physical_disk_source_rows(
    std::span<const zephrin::device::PhysicalDriveInfo> drives);

// Byte order of the names, a shorter prefix first; stable.
bool source_row_name_less(const Source& a, const Source& b);
void sort_source_rows_by_name(std::vector<Source>& rows);

}  // namespace kld::engine
