/*
 * Joins the disk, partition, media and legacy tables of an inventory into the storage block of one
 * source row, and writes that block as JSON. A volume row starts from its partition and a disk row
 * from its path; both lead to a disk number, and from there to at most one media row and one
 * legacy row. These lookups go through unique_row, so an ambiguous match counts as missing instead
 * of picking the first. The result is plain data: the caller sets health_revision between building
 * and encoding.
 */
#include "engine/storage/source_storage_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "engine/sources/storage_identity.h"

namespace kld::engine {
namespace {

// Works on ASCII letters alone and ignores the locale, so the bytes of a UTF-8 sequence pass
// through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The size test has to come first: std::equal takes its length from `a` and would read past the
// end of a shorter `b`.
bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Two missing values do not match. Otherwise two rows that both lack a serial would be taken for
// the same device.
bool same_clean(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  auto ca = trim_text(a);
  auto cb = trim_text(b);
  return ca && cb && same_ascii_case(*ca, *cb);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

struct GptName {
  std::string_view guid;
  std::string_view name;
};
// Keys are lower case and without braces, because gpt_type_name compares byte for byte. A row
// added in upper case would never be found.
constexpr std::array<GptName, 8> GPT_NAMES = {{
    {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "Basic Data"},
    {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI System"},
    {"e3c9e316-0b5c-4db8-817d-f92df00215ae", "MSR"},
    {"de94bba4-06d1-4d40-a16a-bfd50179d6ac", "Recovery"},
    {"5808c8aa-7e8f-42e0-85d2-e1e90434cfb3", "LDM Metadata"},
    {"af9b60a0-1431-4f62-bc68-3311714a69ad", "LDM Data"},
    {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux Filesystem"},
    {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux Swap"},
}};

struct MbrName {
  std::uint32_t type;
  std::string_view name;
};
// Types are decimal here, while unnamed ones are shown in hex: 131 is 0x83 and 239 is 0xEF.
// Several types may share a name, but each type stands once, as the lookup stops at its first hit.
constexpr std::array<MbrName, 15> MBR_NAMES = {{
    {1, "FAT12"},
    {4, "FAT16"},
    {6, "FAT16"},
    {14, "FAT16"},
    {5, "Extended"},
    {15, "Extended"},
    {133, "Extended"},
    {7, "IFS (0x07)"},
    {11, "FAT32"},
    {12, "FAT32"},
    {39, "Recovery"},
    {66, "LDM Data"},
    {130, "Linux Swap"},
    {131, "Linux Filesystem"},
    {239, "EFI System"},
}};

// The one row of `rows` that `match` accepts; none for zero or several.
template <class Row, class Pred>
const Row* unique_row(const std::vector<Row>& rows, Pred match) {
  // The result points into `rows`, so it holds only while that vector is neither changed nor
  // destroyed.
  const Row* found = nullptr;
  for (const auto& r : rows) {
    if (!match(r)) continue;
    if (found) return nullptr;
    found = &r;
  }
  return found;
}

// Presence alone decides, so callers pass trimmed texts: a model of " " must already be missing,
// or it would hide the physical row's model.
template <class T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b,
                          const std::optional<T>& c) {
  return a ? a : b ? b : c;
}

std::optional<std::string> media_type_of(const InventoryDisk& disk, const InventoryPhysical* phys,
                                         const InventoryLegacy* legacy) {
  // The physical row speaks first, and its word is returned in the table's spelling ("hdd" gives
  // "HDD"). device_info_of compares with "HDD" exactly and depends on that. A word not listed here
  // falls through to the legacy row.
  auto media = phys ? trim_text(phys->media_type) : std::nullopt;
  if (media) {
    for (std::string_view w : {"SCM", "SSD", "HDD"})
      if (same_ascii_case(*media, w)) return std::string(w);
    if (same_ascii_case(*media, "flash") || same_ascii_case(*media, "usb flash"))
      return "USB Flash";
  }
  auto legacy_media = legacy ? trim_text(legacy->media_type) : std::nullopt;
  // Legacy "flash memory" counts only on a USB bus. The bus text is compared as it stands, without
  // trimming, whereas "removable media" below needs no bus at all.
  if (disk.bus_type && same_ascii_case(*disk.bus_type, "usb") && legacy_media &&
      (same_ascii_case(*legacy_media, "flash memory") ||
       same_ascii_case(*legacy_media, "usb flash")))
    return "USB Flash";
  if (legacy_media && same_ascii_case(*legacy_media, "removable media")) return "Removable media";
  return std::nullopt;
}

DeviceInfo device_info_of(const Inventory& inv, const InventoryDisk& disk,
                          const InventoryPhysical* phys, const InventoryLegacy* legacy,
                          const std::optional<std::string>& media_type) {
  // Gives the references below a lasting empty value to bind to when there is no physical row.
  static const std::optional<std::string> NONE;
  const auto& pm = phys ? phys->model : NONE;
  const auto& ps = phys ? phys->serial_number : NONE;
  const auto& pf = phys ? phys->firmware_version : NONE;
  DeviceInfo d;
  // For model, serial and firmware the order is the same: the disk row, then the physical row,
  // then the legacy row. Each text is chosen on its own, so one device may be described from
  // several rows.
  d.model =
      first_of(trim_text(disk.model), trim_text(pm), trim_text(legacy ? legacy->model : NONE));
  d.serial_number = first_of(trim_text(disk.serial_number), trim_text(ps),
                             trim_text(legacy ? legacy->serial_number : NONE));
  d.firmware = first_of(trim_text(disk.firmware_version), trim_text(pf),
                        trim_text(legacy ? legacy->firmware_revision : NONE));
  // A sector size of zero is reported as missing, not as 0.
  if (disk.logical_sector_size.value_or(0) != 0) d.logical_sector_size = disk.logical_sector_size;
  if (disk.physical_sector_size.value_or(0) != 0)
    d.physical_sector_size = disk.physical_sector_size;
  // Speed is reported for an HDD only. An SSD row with 7200 gets none, and neither does an HDD
  // with 0 or 0xFFFFFFFF.
  if (phys && media_type == "HDD" && phys->spindle_speed && *phys->spindle_speed != 0 &&
      *phys->spindle_speed != 0xFFFF'FFFF)
    d.rotation_rpm = phys->spindle_speed;
  if (phys) d.write_cache_enabled = phys->is_write_cache_enabled;
  // A letter stands for where a volume is reached: here its mount points.
  for (const auto& p : inv.partitions) {
    if (!p.disk_number || p.disk_number != disk.number) continue;
    for (const auto& m : p.mount_points) d.drive_letters.push_back(m);
    auto letter = trim_text(p.drive_letter);
    // Exactly one ASCII letter is accepted: "c" becomes "C:", while a text such as "C:" is two
    // characters long and is skipped.
    if (letter && letter->size() == 1 &&
        (((*letter)[0] >= 'a' && (*letter)[0] <= 'z') ||
         ((*letter)[0] >= 'A' && (*letter)[0] <= 'Z')))
      d.drive_letters.push_back(std::string(1, upper((*letter)[0])) + ":");
  }
  // Sorting has to precede unique, which drops only neighbouring duplicates. Two partitions that
  // both list "/mnt/b" then give it once.
  std::sort(d.drive_letters.begin(), d.drive_letters.end());
  d.drive_letters.erase(std::unique(d.drive_letters.begin(), d.drive_letters.end()),
                        d.drive_letters.end());
  if (legacy) {
    d.pcie_current = legacy->pcie_current;
    d.pcie_max = legacy->pcie_max;
  }
  auto health = phys ? trim_text(phys->health_status) : std::nullopt;
  // Unlike the media words, these are matched with their case: "healthy" is left out.
  if (health && (*health == "Healthy" || *health == "Warning" || *health == "Unhealthy"))
    d.windows_health = health;
  return d;
}

void disk_status(const InventoryDisk& disk, std::vector<std::string>& status) {
  if (disk.is_system.value_or(false)) status.emplace_back("System");
  if (disk.is_boot.value_or(false)) status.emplace_back("Boot");
  if (disk.is_offline.value_or(false)) status.emplace_back("Offline");
  if (disk.is_read_only.value_or(false)) status.emplace_back("Read-only");
  // "Online" needs a known false: an empty optional does not equal false, so a disk whose offline
  // flag is missing gets no word. It also stands alone, never beside "System" or "Boot".
  if (status.empty() && disk.is_offline == false) status.emplace_back("Online");
}

// Runs after the disk's part of the block, whose partition_type it keeps when there is one. If a
// partition carries both a GPT and an MBR type, the GPT type is used.
void partition_details(const InventoryPartition& p, SourceStorageInfo& info) {
  auto gpt = trim_text(p.gpt_type);
  if (gpt) {
    // A view into `gpt`, which must outlive it. Braces are cut from both ends, so "{abc}" becomes
    // "abc".
    std::string_view g = *gpt;
    while (!g.empty() && (g.front() == '{' || g.front() == '}')) g.remove_prefix(1);
    while (!g.empty() && (g.back() == '{' || g.back() == '}')) g.remove_suffix(1);
    const std::string guid = to_lower(g);
    // 36 is the length of a hyphenated GUID. Other lengths skip the table and are shown as they
    // are, such as "GPT abc".
    auto name = guid.size() == 36 ? gpt_type_name(guid) : std::nullopt;
    info.partition_style = name ? std::string(*name) : fmt::format("GPT {}", guid);
  } else if (p.mbr_type) {
    auto name = mbr_type_name(*p.mbr_type);
    // At least two hex digits, more when needed: 8 gives 0x08, 222 gives 0xDE and 256 gives 0x100.
    info.partition_style = name ? std::string(*name) : fmt::format("MBR 0x{:02X}", *p.mbr_type);
  }
  // Reached when no disk was found or its style was blank or "Unknown"; the kind of type number
  // then tells the table style.
  if (!info.partition_type) {
    if (gpt) {
      info.partition_type = "GPT";
    } else if (p.mbr_type) {
      info.partition_type = "MBR";
    }
  }
  // The order of this table is the order of the words in the output.
  const std::array<std::pair<const std::optional<bool>*, std::string_view>, 6> flags = {{
      {&p.is_active, "Active"},
      {&p.is_system, "System"},
      {&p.is_boot, "Boot"},
      {&p.is_hidden, "Hidden"},
      {&p.is_offline, "Offline"},
      {&p.is_read_only, "Read-only"},
  }};
  // "None" claims that all six flags are known and false. If a single one is missing, the list
  // stays empty instead.
  bool all_present = true;
  for (const auto& [flag, word] : flags) {
    if (!flag->has_value()) all_present = false;
    if (flag->value_or(false)) info.status.emplace_back(word);
  }
  if (info.status.empty() && all_present) info.status.emplace_back("None");
}

// Takes "/dev/sda" to the disk whose unique id is exactly "sda". This match is byte for byte,
// while find_physical_row trims ids and ignores their case.
std::optional<std::uint32_t> disk_number_of_path(const Inventory& inv, std::string_view path) {
  constexpr std::string_view DEV = "/dev/";
  if (!path.starts_with(DEV)) return std::nullopt;
  const std::string_view name = path.substr(DEV.size());
  const auto* disk = unique_row(
      inv.disks, [&](const InventoryDisk& d) { return d.unique_id && *d.unique_id == name; });
  if (!disk) return std::nullopt;
  return disk->number;
}

}  // namespace

BusKind bus_kind_of_bus_number(std::uint32_t number) {
  switch (number) {
    case 0:
      return BusKind::Unknown;
    case 1:
      return BusKind::Scsi;
    case 3:
      return BusKind::Ata;
    case 7:
      return BusKind::Usb;
    case 8:
      return BusKind::Raid;
    case 10:
      return BusKind::Sas;
    case 11:
      return BusKind::Sata;
    case 14:
    case 15:
    case 16:
      return BusKind::Virtual;
    case 17:
      return BusKind::Nvme;
    // Numbers without a case of their own, such as 2, 9 or 18, are Other; Unknown is kept for 0.
    default:
      return BusKind::Other;
  }
}

std::optional<std::string> trim_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  // Dropping placeholder words here lets a fallback chain move on to its next source, and keeps
  // two "unknown" serials from matching each other.
  if (t.empty() || same_ascii_case(t, "unknown") || same_ascii_case(t, "unspecified"))
    return std::nullopt;
  return std::string(t);
}

const InventoryPhysical* find_physical_row(const Inventory& inv, const InventoryDisk& disk) {
  // An id that matches no media row, or several, does not end the search; the serial is tried
  // next.
  if (trim_text(disk.unique_id)) {
    const auto* by_id = unique_row(inv.media, [&](const InventoryPhysical& p) {
      return same_clean(p.unique_id, disk.unique_id);
    });
    if (by_id) return by_id;
  }
  if (!trim_text(disk.serial_number)) return nullptr;
  // The disk is told from the others by its address, so `disk` must be an element of inv.disks. A
  // copy would meet its own original here and be taken for a second disk with the same serial.
  for (const auto& other : inv.disks)
    if (&other != &disk && same_clean(other.serial_number, disk.serial_number)) return nullptr;
  return unique_row(inv.media, [&](const InventoryPhysical& p) {
    return same_clean(p.serial_number, disk.serial_number);
  });
}

void strip_default_status(std::vector<std::string>& status) {
  std::erase_if(status, [](const std::string& w) { return w == "Online" || w == "None"; });
}

std::optional<std::string_view> gpt_type_name(std::string_view lower_guid) {
  for (const auto& g : GPT_NAMES)
    if (g.guid == lower_guid) return g.name;
  return std::nullopt;
}

std::optional<std::string_view> mbr_type_name(std::uint32_t type) {
  for (const auto& m : MBR_NAMES)
    if (m.type == type) return m.name;
  return std::nullopt;
}

SourceStorageInfo build_source_storage_info(const Inventory& inv, const StorageSourceRow& row) {
  SourceStorageInfo info;
  // An image has no device behind it, so the block stays empty, even without the access-restricted
  // word.
  if (row.image) return info;
  const InventoryPartition* partition = nullptr;
  std::optional<std::uint32_t> number;
  if (row.is_volume) {
    constexpr std::string_view PREFIX = "volume-";
    if (row.id.size() >= PREFIX.size() && row.id.starts_with(PREFIX)) {
      // Kernel names are compared byte for byte, as every POSIX name is.
      const auto kname = trim_text(row.id.substr(PREFIX.size()));
      if (kname) {
        partition = unique_row(inv.partitions, [&](const InventoryPartition& p) {
          auto k = trim_text(p.kernel_name);
          return k && *k == *kname;
        });
      }
      // A partition whose disk cannot be found is kept: its own details are still added further
      // down.
      if (partition) number = partition->disk_number;
    }
  } else {
    number = disk_number_of_path(inv, row.path);
  }
  const InventoryDisk* disk = nullptr;
  if (number) {
    // Looks the disk up again by number. If two disks carry the same number, neither is used, even
    // when the path named just one of them.
    disk = unique_row(inv.disks, [&](const InventoryDisk& d) { return d.number == number; });
  }
  if (disk) {
    info.partition_type = trim_text(disk->partition_style);
    info.bus_type = trim_text(disk->bus_type);
    const InventoryPhysical* phys = find_physical_row(inv, *disk);
    const InventoryLegacy* legacy =
        unique_row(inv.legacy, [&](const InventoryLegacy& l) { return l.index == *number; });
    info.media_type = media_type_of(*disk, phys, legacy);
    // Volumes take style, bus and media from their disk, but not its device details or its status
    // words, which would mix with the partition's own.
    if (!row.is_volume) {
      info.device_info = device_info_of(inv, *disk, phys, legacy, info.media_type);
      disk_status(*disk, info.status);
    }
  }
  if (row.is_volume && partition) partition_details(*partition, info);
  // Comes last so that it sees the finished list: "Online" or "None" gives way to the restricted
  // text, while a word like "System" stays in front of it. It applies even when no disk was found.
  if (row.filesystem == ACCESS_RESTRICTED_TEXT) {
    strip_default_status(info.status);
    info.status.emplace_back(ACCESS_RESTRICTED_TEXT);
  }
  return info;
}

namespace {
// Writes the comma before a key, so only the opening member of an object passes `first`.
void key(JsonOut& o, std::string_view k, bool first = false) {
  if (!first) o.raw(",");
  o.string(k).raw(":");
}
// A missing number is written as null, so its key is still there for the reader.
void opt_u32(JsonOut& o, const std::optional<std::uint32_t>& v) {
  if (v) {
    o.u64(*v);
  } else {
    o.null();
  }
}
void string_list(JsonOut& o, const std::vector<std::string>& list) {
  o.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) o.raw(",");
    o.string(list[i]);
  }
  o.raw("]");
}
}  // namespace

void encode_bus_kind(JsonOut& o, BusKind bus) {
  // The enumerator's value is the index, so BusKind and BUS_KIND_TEXTS must keep the same order
  // and length.
  o.string(BUS_KIND_TEXTS[static_cast<std::size_t>(bus)]);
}

void encode_device_info(JsonOut& o, const DeviceInfo& d) {
  o.raw("{");
  key(o, "model", true);
  o.opt_string(d.model);
  key(o, "serialNumber");
  o.opt_string(d.serial_number);
  key(o, "firmware");
  o.opt_string(d.firmware);
  key(o, "logicalSectorSize");
  opt_u32(o, d.logical_sector_size);
  key(o, "physicalSectorSize");
  opt_u32(o, d.physical_sector_size);
  key(o, "rotationRpm");
  opt_u32(o, d.rotation_rpm);
  key(o, "writeCacheEnabled");
  o.opt_bool(d.write_cache_enabled);
  key(o, "driveLetters");
  string_list(o, d.drive_letters);
  key(o, "pcieCurrent");
  o.opt_string(d.pcie_current);
  key(o, "pcieMax");
  o.opt_string(d.pcie_max);
  key(o, "windowsHealth");
  o.opt_string(d.windows_health);
  o.raw("}");
}

// Starts with a comma, so the caller's object must already hold a member.
void encode_source_storage_info_members(JsonOut& o, const SourceStorageInfo& info) {
  key(o, "partitionType");
  o.opt_string(info.partition_type);
  key(o, "partitionStyle");
  o.opt_string(info.partition_style);
  key(o, "status");
  string_list(o, info.status);
  key(o, "mediaType");
  o.opt_string(info.media_type);
  key(o, "busType");
  o.opt_string(info.bus_type);
  // The one key that is left out when missing; the other optional members are written as null.
  if (info.device_info) {
    key(o, "deviceInfo");
    encode_device_info(o, *info.device_info);
  }
  key(o, "healthRevision");
  o.string(info.health_revision);
}

}  // namespace kld::engine
