/*
 * Turns drive records into rows for the source list and sorts rows by name. Each drive is mapped
 * on its own and keeps its place in the input; sorting is a separate step that works on bare rows,
 * without the spec and storage identity a drive row carries beside them.
 */
#include "engine/sources/source_rows.h"

#include <fmt/format.h>

#include <algorithm>

namespace kld::engine {

PhysicalDiskRow physical_disk_source_row(const zephrin::device::PhysicalDriveInfo& d) {
  constexpr std::string_view DEV = "/dev/";
  // A path without the prefix is its own label, since cutting it would lose real characters.
  const std::string label = d.path.starts_with(DEV) ? d.path.substr(DEV.size()) : d.path;
  PhysicalDiskRow out;
  out.row.id = fmt::format("physical-{}", d.number);
  out.row.name = d.name.empty() || d.name == d.path
                     ? fmt::format("Physical Disk {}", label)
                     : fmt::format("Disk {} \u00b7 {}", label, d.name);
  out.row.filesystem = d.accessible ? "Physical disk" : "Access restricted";
  // Bytes as plain decimal text, without unit or grouping.
  out.row.total = fmt::format("{}", d.length);
  out.row.kind = d.bus == zephrin::device::BusKind::Usb ? "usb" : "disk";
  out.row.image = false;
  out.spec.path = d.path;
  // The hash may itself find no identity, so an accessible drive can still end up without one.
  if (d.accessible)
    out.storage_identity = hash_disk_identity(d.number, d.serial, d.product, bus_class_of(d.bus));
  return out;
}

std::vector<PhysicalDiskRow> physical_disk_source_rows(
    std::span<const zephrin::device::PhysicalDriveInfo> drives) {
  std::vector<PhysicalDiskRow> rows;
  rows.reserve(drives.size());
  for (const auto& d : drives) rows.push_back(physical_disk_source_row(d));
  return rows;
}

bool source_row_name_less(const Source& a, const Source& b) {
  // std::string compares bytes as char, which may be signed: compare as
  // unsigned bytes.
  return std::lexicographical_compare(
      a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

void sort_source_rows_by_name(std::vector<Source>& rows) {
  std::stable_sort(rows.begin(), rows.end(), source_row_name_less);
}

}  // namespace kld::engine
