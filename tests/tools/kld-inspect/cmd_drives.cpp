// kld-inspect drives [--sysfs DIR] [--dev DIR] [--udev DIR]: one JSON line per
// physical drive. Device paths given to the other subcommands open as drives.
#include <fmt/format.h>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/device/drives.h"

namespace kld::inspect {
namespace {

using zephrin::device::DeviceError;

template <typename T>
std::string json_opt(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_same_v<T, std::string>)
    return json_string(*v);
  else if constexpr (std::is_same_v<T, bool>)
    return *v ? "true" : "false";
  else
    return std::to_string(*v);
}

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
    std::string line = "{\"path\":" + json_string(d.path);
    line += ",\"name\":" + json_string(d.name);
    line += ",\"vendor\":" + json_opt(d.vendor);
    line += ",\"product\":" + json_opt(d.product);
    line += ",\"serial\":" + json_opt(d.serial);
    line += ",\"device_id\":" + json_string(d.device_id.to_string());
    line += fmt::format(",\"length\":{}", d.length);
    line += ",\"physical_sector_size\":" + json_opt(d.physical_sector_size);
    line += fmt::format(",\"alignment\":{},\"logical_sector_size\":{}", d.alignment,
                        d.logical_sector_size);
    line += d.accessible ? ",\"accessible\":true" : ",\"accessible\":false";
    line += ",\"removable\":" + json_opt(d.removable);
    line += ",\"seek_penalty\":" + json_opt(d.seek_penalty);
    line += ",\"bus\":" + json_string(zephrin::device::bus_kind_name(d.bus));
    line += fmt::format(",\"number\":{}", d.number);
    if (!d.accessible)
      line += ",\"error\":" + json_string(DeviceError::permission_denied(d.path).message());
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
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
