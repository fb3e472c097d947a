#include "zephrin/fs/boot_probe.h"

#include <fmt/format.h>

#include "zephrin/block/read.h"

namespace zephrin::fs {

zephrin::block::BlockResult<std::optional<std::vector<std::uint8_t>>> read_probe_sector(
    const zephrin::block::BlockSource& source, ProbeMatch& match) {
  if (source.len() < 512) {
    match.findings.push_back({"source shorter than a boot sector", false});
    return std::nullopt;
  }
  auto sector = zephrin::block::read_exact_at(source, 0, 512);
  if (!sector) return std::unexpected(sector.error());
  return std::optional(std::move(*sector));
}

void note_invalid_boot_sector(ProbeMatch& match, std::string_view reason) {
  match.findings.push_back({fmt::format("boot sector fails validation: {}", reason), false});
  match.confidence = 25;
}

}  // namespace zephrin::fs
