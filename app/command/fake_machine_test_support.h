// For the test programs (keldara-e2e, kld-inspect command): a made-up
// machine for the source list, so that what a test compares is what it
// made, whatever the disks, loop devices, mounts and free space of the
// machine it runs on. Never linked into the program itself.
//
// KLD_INSPECT_MACHINE=DIR holds
//   DIR/sources.tsv     one line per volume or disk, fields parted by tabs:
//                       volume KERNEL NAME FILESYSTEM TOTAL FREE KIND
//                       disk KERNEL MAJOR:MINOR LENGTH BUS VENDOR PRODUCT SERIAL
//                       (an empty FREE, VENDOR, PRODUCT or SERIAL is none; BUS
//                       is a bus kind's name, "Ata" or "Usb" for example)
//   DIR/inventory.json  the storage inventory document (none: no inventory)
// Volumes and disks are listed as /dev/KERNEL; nothing of them is opened.
#pragma once

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/source_commands.h"
#include "base/decimal.h"
#include "engine/storage/inventory_query.h"
#include "engine/storage/storage_inventory.h"
#include "platform/sysfs.h"
#include "zephrin/device/drives.h"

namespace kld::app::testing {

namespace fake_machine_detail {

inline std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t tab = line.find('\t');
    out.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

inline std::optional<std::string> some(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

inline std::optional<zephrin::device::BusKind> bus_of(std::string_view name) {
  using zephrin::device::BusKind;
  for (BusKind b : {BusKind::Nvme, BusKind::Ata, BusKind::Scsi, BusKind::Usb, BusKind::SdMmc,
                    BusKind::Virtual, BusKind::Other, BusKind::Unknown})
    if (name == zephrin::device::bus_kind_name(b)) return b;
  return std::nullopt;
}

struct Machine {
  std::vector<VolumeSource> volumes;
  std::vector<zephrin::device::PhysicalDriveInfo> drives;
  std::vector<kld::platform::WholeDisk> whole_disks;
};

}  // namespace fake_machine_detail

// The source list's services of the machine described in `dir`, or why the
// description does not read.
inline std::expected<std::shared_ptr<const SourceListServices>, std::string> fake_machine_sources(
    const std::string& dir) {
  using namespace fake_machine_detail;
  const std::string table = dir + "/sources.tsv";
  auto text = kld::platform::read_small_file(table, 1 << 20);
  if (!text) return std::unexpected("cannot read " + table);
  auto machine = std::make_shared<Machine>();
  std::string_view rest(*text);
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> f = fields_of(line);
    const auto bad = [&] {
      return std::unexpected(table + ":" + std::to_string(number) + ": " + std::string(line));
    };
    if (f[0] == "volume" && f.size() == 7) {
      VolumeSource v;
      v.row.id = "volume-" + f[1];
      v.row.name = f[2];
      v.row.filesystem = f[3];
      v.row.total = f[4];
      v.row.free = some(f[5]);
      v.row.kind = f[6];
      v.spec.path = "/dev/" + f[1];
      v.spec.volume = true;
      machine->volumes.push_back(std::move(v));
    } else if (f[0] == "disk" && f.size() == 8) {
      const std::size_t colon = f[2].find(':');
      const auto major = kld::base::parse_u64_decimal(std::string_view(f[2]).substr(0, colon));
      const auto minor =
          colon == std::string::npos
              ? std::nullopt
              : kld::base::parse_u64_decimal(std::string_view(f[2]).substr(colon + 1));
      const auto length = kld::base::parse_u64_decimal(f[3]);
      const auto bus = bus_of(f[4]);
      if (!major || !minor || !length || !bus) return bad();
      const auto disk = kld::platform::disk_number(*major, *minor);
      if (!disk) return bad();
      kld::platform::WholeDisk whole;
      whole.name = f[1];
      whole.major = static_cast<std::uint32_t>(*major);
      whole.minor = static_cast<std::uint32_t>(*minor);
      whole.number = *disk;
      whole.dev_path = "/dev/" + f[1];
      zephrin::device::PhysicalDriveInfo d;
      d.path = whole.dev_path;
      d.vendor = some(f[5]);
      d.product = some(f[6]);
      d.serial = some(f[7]);
      d.name = zephrin::device::drive_display_name(d.vendor, d.product, d.path);
      d.device_id = zephrin::device::drive_id_for_path(d.path);
      d.length = *length;
      d.accessible = true;
      d.bus = *bus;
      d.removable = *bus == zephrin::device::BusKind::Usb;
      d.number = *disk;
      machine->drives.push_back(std::move(d));
      machine->whole_disks.push_back(std::move(whole));
    } else {
      return bad();
    }
  }
  const std::string inventory = dir + "/inventory.json";
  auto services = std::make_shared<SourceListServices>();
  services->volumes = [machine] { return machine->volumes; };
  services->drives = [machine] { return machine->drives; };
  services->whole_disks = [machine] { return machine->whole_disks; };
  services->inventory = [inventory]() -> std::optional<engine::Inventory> {
    engine::InventoryQuery query;
    query.reader = [inventory] {
      return kld::platform::read_small_file(inventory, engine::MAX_INVENTORY_DOCUMENT_BYTES + 1);
    };
    engine::Inventory found = engine::query_storage_inventory(query);
    if (found.empty()) return std::nullopt;
    return found;
  };
  return services;
}

// The services KLD_INSPECT_MACHINE describes: none when it is not set.
inline std::expected<std::shared_ptr<const SourceListServices>, std::string>
fake_machine_sources_from_environment() {
  const char* dir = std::getenv("KLD_INSPECT_MACHINE");
  if (dir == nullptr || *dir == '\0') return nullptr;
  return fake_machine_sources(dir);
}

}  // namespace kld::app::testing
