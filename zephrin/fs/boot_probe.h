// The opening steps that the boot-sector probes of the file-system readers
// share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/probe.h"

namespace zephrin::fs {

// The first 512 bytes of the source for a boot-sector probe; nullopt, with
// the finding that says so added to `match`, when the source is shorter.
zephrin::block::BlockResult<std::optional<std::vector<std::uint8_t>>> read_probe_sector(
    const zephrin::block::BlockSource& source, ProbeMatch& match);
// A boot sector that names the family but fails validation: the finding
// with the reason, and the weak confidence such a sector earns.
void note_invalid_boot_sector(ProbeMatch& match, std::string_view reason);

}  // namespace zephrin::fs
