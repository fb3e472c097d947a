// fuzz-deps: kld_platform
// Mount table lines of arbitrary bytes (FUSE daemons and users choose mount
// sources and folder names): the line parser, and the overlay folder list of
// whatever super options it yields and of the raw bytes themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/disk_topology.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = kld::platform::parse_mountinfo_line(text)) {
    for (const auto& folder : kld::platform::overlay_folders(m->super_options))
      if (folder.empty()) __builtin_trap();  // empty names are never folders
  }
  (void)kld::platform::overlay_folders(text);
  (void)kld::platform::volume_guid_text(text, 8, 1);
  return 0;
}
