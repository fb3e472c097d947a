/*
 * Turns the inventory JSON into four row lists by table. parse_storage_inventory picks the list by
 * its key, read_rows walks the array, and read_row looks up each key in that list's field table
 * and calls the reader stored there. One JsonReader passes through them all, and each step must
 * consume exactly its own value before the next key is read. The first error travels back up
 * through std::expected and ends the parse, so a half-filled record never reaches the caller.
 * format_pcie_link stands apart and only builds a text.
 */
#include "engine/storage/storage_inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <span>

#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"

namespace kld::engine {
namespace {

using Status = std::expected<void, JsonError>;

// Declared without a body, so only types with a specialization below can be read; a row member of
// another type needs one before it can go into a field table.
template <class T>
std::expected<T, JsonError> read_value(JsonReader& r);
template <>
std::expected<std::string, JsonError> read_value(JsonReader& r) {
  return json_read_string(r);
}
template <>
std::expected<std::uint32_t, JsonError> read_value(JsonReader& r) {
  return json_read_u32(r);
}
template <>
std::expected<bool, JsonError> read_value(JsonReader& r) {
  return json_read_bool(r);
}

// An optional member: null or absent leaves it empty.
template <auto Member, class Row>
Status read_optional_member(JsonReader& r, Row& row) {
  using T = typename std::remove_reference_t<decltype(row.*Member)>::value_type;
  // T comes from the member's own optional type, so the row struct decides what JSON is accepted:
  // a LogicalSectorSize of "512" in quotes fails, since that member is a std::uint32_t.
  auto v = read_optional(r, read_value<T>);
  if (!v) return std::unexpected(v.error());
  row.*Member = std::move(*v);
  return {};
}

// The reader is a plain function pointer, which lets the tables be constexpr. It takes the row
// type, so a reader for a disk member cannot be listed for a partition.
template <class Row>
struct Field {
  std::string_view key;
  Status (*read)(JsonReader&, Row&);
};

Status read_mount_points(JsonReader& r, InventoryPartition& row) {
  auto v = read_optional(r, [](JsonReader& in) { return json_read_list(in, json_read_string); });
  if (!v) return std::unexpected(v.error());
  row.mount_points = v->value_or(std::vector<std::string>{});
  // std::unique drops only adjacent repeats, so the sort has to come first: "/b", "/a", "/b"
  // becomes "/a", "/b", "/b" and then "/a", "/b".
  std::sort(row.mount_points.begin(), row.mount_points.end());
  row.mount_points.erase(std::unique(row.mount_points.begin(), row.mount_points.end()),
                         row.mount_points.end());
  return {};
}

// "Index" may be absent (0) but never null.
Status read_legacy_index(JsonReader& r, InventoryLegacy& row) {
  auto v = json_read_u32(r);
  if (!v) return std::unexpected(v.error());
  row.index = *v;
  return {};
}

// The array size must match the number of entries: one too few leaves an entry with an empty key
// and a null reader, which a document key of "" would match and call. An entry's position is also
// its bit in read_row's `seen`.
constexpr std::array<Field<InventoryDisk>, 13> DISK_FIELDS = {{
    {"Number", read_optional_member<&InventoryDisk::number>},
    {"UniqueId", read_optional_member<&InventoryDisk::unique_id>},
    {"SerialNumber", read_optional_member<&InventoryDisk::serial_number>},
    {"Model", read_optional_member<&InventoryDisk::model>},
    {"FirmwareVersion", read_optional_member<&InventoryDisk::firmware_version>},
    {"LogicalSectorSize", read_optional_member<&InventoryDisk::logical_sector_size>},
    {"PhysicalSectorSize", read_optional_member<&InventoryDisk::physical_sector_size>},
    {"PartitionStyle", read_optional_member<&InventoryDisk::partition_style>},
    {"BusType", read_optional_member<&InventoryDisk::bus_type>},
    {"IsBoot", read_optional_member<&InventoryDisk::is_boot>},
    {"IsSystem", read_optional_member<&InventoryDisk::is_system>},
    {"IsOffline", read_optional_member<&InventoryDisk::is_offline>},
    {"IsReadOnly", read_optional_member<&InventoryDisk::is_read_only>},
}};

constexpr std::array<Field<InventoryPartition>, 12> PARTITION_FIELDS = {{
    {"DiskNumber", read_optional_member<&InventoryPartition::disk_number>},
    {"KernelName", read_optional_member<&InventoryPartition::kernel_name>},
    {"DriveLetter", read_optional_member<&InventoryPartition::drive_letter>},
    {"GptType", read_optional_member<&InventoryPartition::gpt_type>},
    {"MbrType", read_optional_member<&InventoryPartition::mbr_type>},
    {"IsActive", read_optional_member<&InventoryPartition::is_active>},
    {"IsBoot", read_optional_member<&InventoryPartition::is_boot>},
    {"IsSystem", read_optional_member<&InventoryPartition::is_system>},
    {"IsHidden", read_optional_member<&InventoryPartition::is_hidden>},
    {"IsReadOnly", read_optional_member<&InventoryPartition::is_read_only>},
    {"IsOffline", read_optional_member<&InventoryPartition::is_offline>},
    {"MountPoints", read_mount_points},
}};

constexpr std::array<Field<InventoryPhysical>, 8> PHYSICAL_FIELDS = {{
    {"UniqueId", read_optional_member<&InventoryPhysical::unique_id>},
    {"SerialNumber", read_optional_member<&InventoryPhysical::serial_number>},
    {"MediaType", read_optional_member<&InventoryPhysical::media_type>},
    {"FirmwareVersion", read_optional_member<&InventoryPhysical::firmware_version>},
    {"Model", read_optional_member<&InventoryPhysical::model>},
    {"SpindleSpeed", read_optional_member<&InventoryPhysical::spindle_speed>},
    {"IsWriteCacheEnabled", read_optional_member<&InventoryPhysical::is_write_cache_enabled>},
    {"HealthStatus", read_optional_member<&InventoryPhysical::health_status>},
}};

// pcie_current and pcie_max have no entry, so document keys of those names are skipped as unknown
// and cannot set them.
constexpr std::array<Field<InventoryLegacy>, 6> LEGACY_FIELDS = {{
    {"Index", read_legacy_index},
    {"MediaType", read_optional_member<&InventoryLegacy::media_type>},
    {"Model", read_optional_member<&InventoryLegacy::model>},
    {"FirmwareRevision", read_optional_member<&InventoryLegacy::firmware_revision>},
    {"SerialNumber", read_optional_member<&InventoryLegacy::serial_number>},
    {"PNPDeviceID", read_optional_member<&InventoryLegacy::pnp_device_id>},
}};

// One row object: each known key once, unknown keys skipped.
template <class Row, std::size_t N>
std::expected<Row, JsonError> read_row(JsonReader& r, const std::array<Field<Row>, N>& fields) {
  if (auto t = r.peek_token(); !t) {
    return std::unexpected(t.error());
  } else if (*t != JsonToken::Object) {
    return std::unexpected(r.type_error("object"));
  }
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  Row row{};
  std::bitset<N> seen;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    // No key is required: the object {} gives a row of empty members, with index 0 for a legacy
    // row.
    if (!*key) return row;
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const Field<Row>& f) { return f.key == **key; });
    if (field == fields.end()) {
      // The value must still be consumed, or the next key would be looked for in the middle of it.
      // Unknown keys leave no mark in `seen`, so they may repeat.
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    const auto i = static_cast<std::size_t>(field - fields.begin());
    // Tested before the reader runs and whatever the value is: {"Number":1,"Number":1} fails too.
    if (seen.test(i)) return std::unexpected(r.located(JsonError::duplicate_field(field->key)));
    seen.set(i);
    if (auto s = field->read(r, row); !s) return std::unexpected(s.error());
  }
}

// A list of rows; rows past `keep` are read (they must still be valid) and
// dropped.
template <class Row, std::size_t N>
Status read_rows(JsonReader& r, const std::array<Field<Row>, N>& fields, std::size_t keep,
                 std::vector<Row>& out) {
  if (auto t = r.peek_token(); !t) {
    return std::unexpected(t.error());
  } else if (*t != JsonToken::Array) {
    return std::unexpected(r.type_error("array"));
  }
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto row = read_row(r, fields);
    if (!row) return std::unexpected(row.error());
    // `keep` stops the storing, not the walk: with 69 disks and a `keep` of 64, rows 0 to 63 stay,
    // and a bad value in row 68 still fails the document.
    if (out.size() < keep) out.push_back(std::move(*row));
  }
}

}  // namespace

std::expected<Inventory, JsonError> parse_storage_inventory(std::string_view document) {
  // Checked before the reader is built, so the cost of a parse is bounded; exactly 4194304 bytes
  // still pass. The message spells the number out and must change together with the constant.
  if (document.size() > MAX_INVENTORY_DOCUMENT_BYTES) {
    return std::unexpected(JsonError::invalid_length(document.size(), "at most 4194304 bytes"));
  }
  JsonReader r(document);
  if (auto t = r.peek_token(); !t) {
    return std::unexpected(t.error());
  } else if (*t != JsonToken::Object) {
    return std::unexpected(r.type_error("object"));
  }
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  Inventory inv;
  std::bitset<4> seen;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string_view k = **key;
    // `slot` is both the bit in `seen` and the case of the switch below, so a fifth list needs a
    // new number here, a wider bitset and its own case.
    int slot = k == "disks" ? 0 : k == "partitions" ? 1 : k == "media" ? 2 : k == "legacy" ? 3 : -1;
    if (slot < 0) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen.test(static_cast<std::size_t>(slot))) {
      return std::unexpected(r.located(JsonError::duplicate_field(k)));
    }
    seen.set(static_cast<std::size_t>(slot));
    Status s;
    switch (slot) {
      case 0:
        s = read_rows(r, DISK_FIELDS, MAX_INVENTORY_DISKS, inv.disks);
        break;
      case 1:
        s = read_rows(r, PARTITION_FIELDS, MAX_INVENTORY_PARTITIONS, inv.partitions);
        break;
      case 2:
        s = read_rows(r, PHYSICAL_FIELDS, MAX_INVENTORY_DISKS, inv.media);
        break;
      // Only slot 3 gets here, as -1 has already left through the skip above.
      default:
        s = read_rows(r, LEGACY_FIELDS, MAX_INVENTORY_DISKS, inv.legacy);
        break;
    }
    if (!s) return std::unexpected(s.error());
  }
  // Refuses a second value or stray text after the closing brace, as in {"disks":[]}{}.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return inv;
}

std::optional<std::string> format_pcie_link(std::optional<std::uint32_t> speed,
                                            std::optional<std::uint32_t> width) {
  static constexpr std::array<std::uint32_t, 7> WIDTHS = {1, 2, 4, 8, 12, 16, 32};
  if (!speed || !width) return std::nullopt;
  if (*speed < 1 || *speed > 6) return std::nullopt;
  // Looked up in a list because the widths have gaps: a range check from 1 to 32 would let 3
  // through.
  if (std::find(WIDTHS.begin(), WIDTHS.end(), *width) == WIDTHS.end()) return std::nullopt;
  return fmt::format("PCIe {}.0 x{}", *speed, *width);
}

}  // namespace kld::engine
