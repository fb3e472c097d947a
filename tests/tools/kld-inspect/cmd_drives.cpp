// kld-inspect drives [--sysfs DIR] [--dev DIR] [--udev DIR]: one JSON line per
// physical drive. Device paths given to the other subcommands open as drives.
#include <fmt/format.h>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/device/drives.h"

namespace kld::inspect {
namespace {

using zephrin::device::DeviceError;

int run(std::span<const std::string> args) {
  kld::platform::SysfsRoots roots;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size())
      return fail("usage: kld-inspect drives [--sysfs DIR] [--dev DIR] [--udev DIR]");
    if (args[i] == "--sysfs")
      roots.sysfs = args[i + 1];
    else if (args[i] == "--dev")
      roots.dev = args[i + 1];
    else if (args[i] == "--udev")
      roots.udev_data = args[i + 1];
    else
      return fail("usage: kld-inspect drives [--sysfs DIR] [--dev DIR] [--udev DIR]");
  }
  zephrin::device::LinuxDeviceProvider provider(roots);
  for (const auto& d : provider.list_physical_drives()) {
    JsonLine line;
    line.begin_object().field("path", d.path).field("name", d.name);
    line.field("vendor", d.vendor).field("product", d.product).field("serial", d.serial);
    line.field("device_id", d.device_id.to_string()).field("length", d.length);
    line.field("physical_sector_size", d.physical_sector_size);
    line.field("alignment", d.alignment).field("logical_sector_size", d.logical_sector_size);
    line.field("accessible", d.accessible).field("removable", d.removable);
    line.field("seek_penalty", d.seek_penalty);
    line.field("bus", zephrin::device::bus_kind_name(d.bus)).field("number", d.number);
    if (!d.accessible) line.field("error", DeviceError::permission_denied(d.path).message());
    if (!line.end_object().print()) return 1;
  }
  return 0;
}

const Registrar reg{{"drives", "drives [--sysfs DIR] [--dev DIR] [--udev DIR]", run}};

// "/dev/..." paths and anything that is a device node open as a drive. A
// first Split RAW segment (".001") is the set opener's, which refuses a
// device in its place.
const bool device_opener = [] {
  register_path_opener(
      [](const std::string& path)
          -> std::optional<std::expected<zephrin::block::SharedSource, std::string>> {
        if (path.size() > 4 && path.ends_with(".001")) return std::nullopt;
        if (!zephrin::device::is_device_path(path) && !zephrin::device::is_device_node(path))
          return std::nullopt;
        zephrin::device::LinuxDeviceProvider provider;
        auto source = provider.open_physical_drive(path);
        if (!source) return std::unexpected(source.error().message());
        return *source;
      });
  return true;
}();

}  // namespace
}  // namespace kld::inspect
