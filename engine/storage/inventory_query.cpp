/*
 * Gathers disk, partition and mount facts into one JSON document, then parses that document into
 * the inventory handed to the caller. build_inventory_document walks the disks once: the disks
 * array is written on the way, while partition, media and legacy rows are collected and appended
 * after it. query_storage_inventory runs this on a detached thread and waits for the result
 * through a block shared under a mutex. Once the document is parsed, add_pcie_links completes the
 * legacy rows on the caller's thread. A fact that cannot be read is mostly left out of the
 * document rather than given a made-up value.
 */
#include "engine/storage/inventory_query.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/decimal.h"
#include "engine/json/json_writer.h"
#include "platform/disk_inventory.h"
#include "platform/disk_topology.h"
#include "zephrin/device/descriptor.h"
#include "zephrin/device/device_source.h"
#include "zephrin/volume/detect.h"

namespace kld::engine {
namespace {

namespace pf = kld::platform;
namespace dev = zephrin::device;

using Mounts = std::vector<pf::BlockMount>;

bool is_boot_point(const std::string& m) { return m == "/boot" || m == "/boot/efi" || m == "/efi"; }

// The mount points of one device, sorted and each once.
std::vector<std::string> mount_points_of(const Mounts& mounts, std::uint32_t major,
                                         std::uint32_t minor) {
  std::set<std::string> points;
  for (const auto& m : mounts)
    if (m.major == major && m.minor == minor) points.insert(m.mount_point);
  return {points.begin(), points.end()};
}

// The root mount sets system and a boot mount sets boot, independently: a disk holding "/" with no
// separate boot mount is system but not boot.
struct MountFlags {
  bool system = false;
  bool boot = false;
};
MountFlags flags_of(const std::vector<std::string>& points) {
  MountFlags f;
  for (const auto& p : points) {
    if (p == "/") f.system = true;
    if (is_boot_point(p)) f.boot = true;
  }
  return f;
}

// Mount flags of a disk: any mounted device whose disks include it.
MountFlags disk_flags(const pf::SysfsDiskTopology& topology, const Mounts& mounts,
                      std::uint32_t number) {
  // Goes through the topology, so a root on a stacked device marks the disks beneath it. Partition
  // rows use flags_of on their own mount points instead, so such a disk can be system while none
  // of its partitions is.
  MountFlags f;
  for (const auto& m : mounts) {
    const bool system = m.mount_point == "/";
    const bool boot = is_boot_point(m.mount_point);
    // Other mounts cannot change the result, so they are dropped before the topology lookup.
    if (!system && !boot) continue;
    auto disks = topology.disks_of_device(m.major, m.minor, m.mount_point);
    if (!disks) continue;
    const auto& list = disks->disks();
    if (std::find(list.begin(), list.end(), number) == list.end()) continue;
    // Accumulates over mounts: "/" and "/boot" on two partitions of one disk set both flags.
    f.system |= system;
    f.boot |= boot;
  }
  return f;
}

// Three outcomes: a missing file or any text but "1" and "0" gives no value, and the member is
// then omitted from the document.
std::optional<bool> flag_attribute(const std::string& path) {
  auto v = pf::read_text_attribute(path);
  if (v == "1") return true;
  if (v == "0") return false;
  return std::nullopt;
}

// A number beyond 32 bits is refused rather than cut down to a wrong small one.
std::optional<std::uint32_t> u32_attribute(const std::string& path) {
  auto v = pf::read_number_attribute(path);
  if (!v || *v > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Needs the 0x prefix and 1 to 16 digits, hence lengths 3 to 18; sixteen digits fill the 64 bits
// exactly, so the shift loses nothing. "0x83" gives 131, while "83", "0x" and "0x8g" give no
// value.
std::optional<std::uint64_t> hex_u64(std::string_view t) {
  if (t.size() < 3 || t.size() > 18 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X'))
    return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t.substr(2)) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// The table of a disk without a udev record of it, read from the disk.
struct DetectedTable {
  // Unset when the disk could not be opened, detection failed or the scheme was not recognised.
  // That differs from "RAW", which says the disk was read and has no table.
  std::optional<std::string> style;
  std::vector<zephrin::volume::PartitionEntry> entries;
  std::uint32_t sector_size = 512;
};
DetectedTable detect_table(const pf::SysfsRoots& roots, const pf::WholeDisk& disk) {
  DetectedTable t;
  auto source = dev::open_drive(roots, disk.dev_path, disk.sysfs_dir);
  if (!source) return t;
  auto table = zephrin::volume::detect_partition_table(**source);
  if (!table) return t;
  switch (table->scheme) {
    case zephrin::volume::PartitionScheme::Gpt:
      t.style = "GPT";
      break;
    case zephrin::volume::PartitionScheme::Mbr:
      t.style = "MBR";
      break;
    case zephrin::volume::PartitionScheme::NoTable:
      t.style = "RAW";
      break;
    case zephrin::volume::PartitionScheme::Unrecognized:
      break;
  }
  t.entries = std::move(table->entries);
  t.sector_size = table->sector_size;
  return t;
}

// Puts the comma before a member unless it is the object's first. The flag belongs to one JSON
// object, so a nested or following object needs its own, starting at true.
void key(JsonOut& o, std::string_view k, bool& first) {
  if (!first) o.raw(",");
  first = false;
  o.string(k).raw(":");
}
// This and the two helpers below return before key() when the value is absent, so a skipped member
// leaves no stray comma and does not use up the first flag.
void text_member(JsonOut& o, std::string_view k, const std::optional<std::string>& v, bool& first) {
  if (!v) return;
  key(o, k, first);
  o.string(*v);
}
void number_member(JsonOut& o, std::string_view k, const std::optional<std::uint64_t>& v,
                   bool& first) {
  if (!v) return;
  key(o, k, first);
  o.u64(*v);
}
void bool_member(JsonOut& o, std::string_view k, const std::optional<bool>& v, bool& first) {
  if (!v) return;
  key(o, k, first);
  o.boolean(*v);
}

// Held until the disks array is closed, then written by write_partition. An unset optional means
// the member is omitted; at most one of gpt_type and mbr_type is set.
struct PartitionRow {
  std::uint32_t disk_number = 0;
  std::string kernel_name;
  std::optional<std::string> gpt_type;
  std::optional<std::uint64_t> mbr_type;
  std::optional<bool> active, hidden, read_only;
  MountFlags mounted;
  std::vector<std::string> mount_points;
};

void write_partition(JsonOut& o, const PartitionRow& p) {
  bool first = true;
  o.raw("{");
  number_member(o, "DiskNumber", p.disk_number, first);
  text_member(o, "KernelName", p.kernel_name, first);
  text_member(o, "GptType", p.gpt_type, first);
  number_member(o, "MbrType", p.mbr_type, first);
  bool_member(o, "IsActive", p.active, first);
  bool_member(o, "IsBoot", p.mounted.boot, first);
  bool_member(o, "IsSystem", p.mounted.system, first);
  bool_member(o, "IsHidden", p.hidden, first);
  bool_member(o, "IsReadOnly", p.read_only, first);
  // A constant: no source is consulted for a partition's offline state.
  bool_member(o, "IsOffline", false, first);
  key(o, "MountPoints", first);
  o.raw("[");
  for (std::size_t i = 0; i < p.mount_points.size(); ++i) {
    if (i) o.raw(",");
    o.string(p.mount_points[i]);
  }
  o.raw("]}");
}

// A partition's type and flags from its udev record, else from the table
// entry that starts where it does.
void partition_type(const pf::PartitionFacts& f, const DetectedTable* table, PartitionRow& row) {
  // The udev record wins when it has both a scheme and a type; the detected table is then not
  // looked at.
  if (f.scheme == "gpt" && f.type) {
    row.gpt_type = f.type;
    // Bit 62 of the GPT attributes is the hidden flag: "0x4000000000000000" shifted right by 62
    // leaves 1. Flags that are absent or do not parse count as not hidden on the next line.
    if (f.flags)
      if (auto bits = hex_u64(*f.flags)) row.hidden = ((*bits >> 62) & 1) != 0;
    if (!row.hidden) row.hidden = false;
    // The active flag belongs to MBR entries, so a GPT partition reports false.
    row.active = false;
    return;
  }
  if (f.scheme == "dos" && f.type) {
    // An MBR type is one byte, so a larger value leaves the type unset, though the flags below are
    // still filled in.
    if (auto t = hex_u64(*f.type); t && *t <= 0xFF) row.mbr_type = *t;
    auto flags = f.flags ? hex_u64(*f.flags) : std::nullopt;
    // 0x80 is the MBR active mark; missing or unreadable flags read as inactive.
    row.active = flags && (*flags & 0x80) != 0;
    row.hidden = false;
    return;
  }
  // Returning here, or finding no matching entry below, leaves type, active and hidden all unset,
  // so the row is written without them.
  if (!table || !f.start) return;
  for (const auto& e : table->entries) {
    // Entry offsets are in bytes, while the partition's start counts 512-byte units whatever the
    // disk's own sector size: offset 1048576 matches start 2048.
    if (e.offset / 512 != *f.start) continue;
    if (e.partition_type.kind == zephrin::volume::PartitionType::Kind::Gpt) {
      row.gpt_type = e.partition_type.gpt_type.to_string();
      row.hidden = (e.flags & zephrin::volume::GPT_HIDDEN) != 0;
      row.active = false;
    } else {
      row.mbr_type = e.partition_type.mbr_type;
      row.active = (e.flags & zephrin::volume::ACTIVE) != 0;
      row.hidden = false;
    }
    return;
  }
}

}  // namespace

std::string build_inventory_document(const InventorySources& sources) {
  const auto& roots = sources.roots;
  const Mounts mounts = pf::read_block_mounts(sources.mountinfo);
  const pf::SysfsDiskTopology topology(roots, sources.mountinfo);
  auto text = json_text([&](JsonOut& o) {
    // The JSON is written front to back, so rows for the three later arrays wait here while the
    // disks array is open.
    std::vector<PartitionRow> partitions;
    std::string media_rows, legacy_rows;
    o.raw("{\"disks\":[");
    bool first_disk = true;
    for (const auto& disk : pf::list_whole_disks(roots)) {
      const dev::DriveDescriptor d = dev::read_descriptor(roots, disk);
      const std::string& dir = disk.sysfs_dir;
      std::optional<std::string> style;
      const auto table_type = pf::udev_text(roots, disk.major, disk.minor, "ID_PART_TABLE_TYPE");
      // Another table type named by udev leaves the style unset, and the disk is still not opened.
      if (table_type == "gpt") style = "GPT";
      if (table_type == "dos") style = "MBR";
      // Only a disk that udev says nothing of is read, to find its table.
      std::optional<DetectedTable> detected;
      if (!table_type) {
        detected = detect_table(roots, disk);
        style = detected->style;
      }
      const MountFlags flags = disk_flags(topology, mounts, disk.number);
      if (!first_disk) o.raw(",");
      first_disk = false;
      bool first = true;
      o.raw("{");
      // The number is what joins the arrays: partitions repeat it as DiskNumber and legacy rows as
      // Index, while media rows share the UniqueId.
      number_member(o, "Number", disk.number, first);
      text_member(o, "UniqueId", disk.name, first);
      text_member(o, "SerialNumber", d.serial, first);
      text_member(o, "Model", d.product, first);
      text_member(o, "FirmwareVersion", d.firmware, first);
      number_member(o, "LogicalSectorSize", u32_attribute(dir + "/queue/logical_block_size"),
                    first);
      number_member(o, "PhysicalSectorSize", u32_attribute(dir + "/queue/physical_block_size"),
                    first);
      text_member(o, "PartitionStyle", style, first);
      text_member(o, "BusType", std::string(dev::storage_bus_type_text(d.bus_type)), first);
      bool_member(o, "IsBoot", flags.boot, first);
      bool_member(o, "IsSystem", flags.system, first);
      // A missing state file compares unequal to "offline", so this member is written as false
      // instead of being left out.
      bool_member(o, "IsOffline", pf::read_text_attribute(dir + "/device/state") == "offline",
                  first);
      bool_member(o, "IsReadOnly", flag_attribute(dir + "/ro"), first);
      o.raw("}");

      const auto parts = pf::list_partitions(roots, disk);
      for (const auto& f : parts) {
        // The limit counts rows over all disks together. Once it is reached, later disks are still
        // listed, but without partition rows.
        if (partitions.size() >= MAX_INVENTORY_PARTITIONS) break;
        PartitionRow row;
        row.disk_number = disk.number;
        row.kernel_name = f.name;
        // The table pointer is null when udev named a table type, so the fallback by start offset
        // applies just to disks that were read here.
        partition_type(f, detected ? &*detected : nullptr, row);
        row.read_only = f.read_only;
        row.mount_points = mount_points_of(mounts, f.major, f.minor);
        row.mounted = flags_of(row.mount_points);
        partitions.push_back(std::move(row));
      }
      // A file system on the whole disk stands as one untyped partition.
      if (parts.empty() && partitions.size() < MAX_INVENTORY_PARTITIONS) {
        auto points = mount_points_of(mounts, disk.major, disk.minor);
        // A mount or a file system known to udev is enough. A disk with neither, such as a blank
        // one, gets no row.
        if (!points.empty() || pf::udev_text(roots, disk.major, disk.minor, "ID_FS_TYPE")) {
          PartitionRow row;
          row.disk_number = disk.number;
          row.kernel_name = disk.name;
          row.read_only = flag_attribute(dir + "/ro");
          row.mount_points = std::move(points);
          row.mounted = flags_of(row.mount_points);
          partitions.push_back(std::move(row));
        }
      }

      // Media: only buses whose rotational flag is the drive's own say.
      std::optional<std::string> media = "Unspecified";
      using T = dev::StorageBusType;
      // On other buses, or when the flag cannot be read, the type stays "Unspecified".
      if (d.bus_type == T::Ata || d.bus_type == T::Sata || d.bus_type == T::Sas ||
          d.bus_type == T::Scsi || d.bus_type == T::Nvme) {
        auto rot = flag_attribute(dir + "/queue/rotational");
        if (rot) media = *rot ? "HDD" : "SSD";
      }
      std::optional<std::uint64_t> rpm;
      // Text that is not decimal, or a value beyond 32 bits, leaves the spindle speed out.
      if (auto r = pf::udev_text(roots, disk.major, disk.minor, "ID_ATA_ROTATION_RATE_RPM"))
        if (auto n = kld::base::parse_u64_decimal(*r); n && *n <= 0xFFFFFFFF) rpm = *n;
      std::optional<bool> write_cache;
      // Any other cache text leaves the setting unknown, and the member is omitted.
      if (auto wc = pf::read_text_attribute(dir + "/queue/write_cache")) {
        if (*wc == "write back") write_cache = true;
        if (*wc == "write through") write_cache = false;
      }
      // Built as separate complete texts, because the outer writer is still inside the disks
      // array.
      auto physical = json_text([&](JsonOut& m) {
        bool f1 = true;
        m.raw("{");
        text_member(m, "UniqueId", disk.name, f1);
        text_member(m, "SerialNumber", d.serial, f1);
        text_member(m, "MediaType", media, f1);
        text_member(m, "FirmwareVersion", d.firmware, f1);
        text_member(m, "Model", d.product, f1);
        number_member(m, "SpindleSpeed", rpm, f1);
        bool_member(m, "IsWriteCacheEnabled", write_cache, f1);
        m.raw("}");
      });
      auto legacy = json_text([&](JsonOut& m) {
        bool f1 = true;
        m.raw("{");
        number_member(m, "Index", disk.number, f1);
        if (d.removable == true) text_member(m, "MediaType", "Removable Media", f1);
        text_member(m, "Model", d.product, f1);
        text_member(m, "FirmwareRevision", d.firmware, f1);
        text_member(m, "SerialNumber", d.serial, f1);
        // add_pcie_links later takes this path from the parsed row to find the device's links.
        text_member(m, "PNPDeviceID", d.device_path, f1);
        m.raw("}");
      });
      // Both rows go in or neither does, so the media and legacy arrays cover the same disks in
      // the same order.
      if (physical && legacy) {
        if (!media_rows.empty()) media_rows += ",";
        media_rows += *physical;
        if (!legacy_rows.empty()) legacy_rows += ",";
        legacy_rows += *legacy;
      }
    }
    o.raw("],\"partitions\":[");
    for (std::size_t i = 0; i < partitions.size(); ++i) {
      if (i) o.raw(",");
      write_partition(o, partitions[i]);
    }
    // The rows are finished JSON objects already joined by commas, so they go in raw; writing them
    // as strings would quote them.
    o.raw("],\"media\":[").raw(media_rows).raw("],\"legacy\":[").raw(legacy_rows).raw("]}");
  });
  // A text member that is not UTF-8 never gets here: the sysfs readers drop
  // it. Any other failure leaves the empty document.
  return text ? std::move(*text) : std::string("{}");
}

void add_pcie_links(Inventory& inventory, const kld::platform::SysfsRoots& roots) {
  for (auto& row : inventory.legacy) {
    const InventoryDisk* disk = nullptr;
    std::size_t matches = 0;
    for (const auto& d : inventory.disks) {
      if (d.number && *d.number == row.index) {
        ++matches;
        disk = &d;
      }
    }
    // The count is tested first: with no match the disk pointer is null and must not be read. Two
    // disks with the same number make the row ambiguous, so it is skipped too.
    if (matches != 1 || disk->bus_type != "NVMe") continue;
    if (!row.pnp_device_id) continue;
    auto links = pf::read_nvme_pcie_links(roots, *row.pnp_device_id);
    if (!links) continue;
    row.pcie_current = format_pcie_link(links->current_speed, links->current_width);
    row.pcie_max = format_pcie_link(links->max_speed, links->max_width);
  }
}

Inventory query_storage_inventory(const InventoryQuery& query) {
  // done is kept apart from bytes because a failed read also ends with no bytes; the waiter can
  // then return at once instead of sitting out the deadline.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> bytes;
  };
  // Both threads own the block, so it outlives whichever leaves first. A reader finishing after
  // the deadline writes into memory that is still valid.
  auto shared = std::make_shared<Shared>();
  std::function<std::optional<std::string>()> reader = query.reader;
  if (!reader) {
    // Copied and captured by value, since the detached thread may outlast the caller's query
    // object.
    const InventorySources sources = query.sources;
    reader = [sources]() -> std::optional<std::string> {
      return build_inventory_document(sources);
    };
  }
  // Fixed before the thread starts, so the time spent starting it counts against the wait.
  const auto deadline = std::chrono::steady_clock::now() + query.deadline;
  // std::thread throws when no thread can be started; that also ends in the empty inventory.
  try {
    // A reader still running at the deadline is left to finish by itself;
    // it holds its own share of the result.
    std::thread([shared, reader = std::move(reader)] {
      std::optional<std::string> bytes;
      // An exception leaving a thread's function would terminate the process, so it is turned into
      // a failed read.
      try {
        bytes = reader();
      } catch (...) {
        bytes.reset();
      }
      std::lock_guard lock(shared->m);
      shared->bytes = std::move(bytes);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (...) {
    return {};
  }
  std::optional<std::string> bytes;
  {
    std::unique_lock lock(shared->m);
    // The predicate covers a reader that finished before the wait began, as well as spurious
    // wakeups. It returns false only if the deadline passed with done still unset.
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return {};
    bytes = std::move(shared->bytes);
  }
  // A document of exactly the maximum size is accepted; a larger one is dropped before it is
  // parsed.
  if (!bytes || bytes->size() > MAX_INVENTORY_DOCUMENT_BYTES) return {};
  auto inventory = parse_storage_inventory(*bytes);
  if (!inventory) return {};
  // The links come from the query's roots even when a replacement reader supplied the document.
  add_pcie_links(*inventory, query.sources.roots);
  return std::move(*inventory);
}

}  // namespace kld::engine
