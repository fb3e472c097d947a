// Shared pieces of the ext-* subcommands (defined in cmd_ext_observe.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"
#include "engine/json/json_writer.h"

namespace kld::inspect {

// The whole image, or partition N by its 1-based index with its start as the
// base.
std::expected<kld::engine::ext::ExtVolumeView, std::string> open_ext_volume(
    const std::string& path, std::optional<std::uint32_t> partition);

// The view's superblock; a view without one is the error "EXT superblock
// signature absent".
std::expected<kld::engine::ext::ExtSuperblock, std::string> read_view_superblock(
    const kld::engine::ext::ExtVolumeView& view, const kld::engine::ext::StopCheck& stop);

// Writes one JSON line (what `fn(JsonOut&)` writes, then a line feed) to
// standard output; the exit code.
int print_json_line(const std::function<void(kld::engine::JsonOut&)>& fn);

}  // namespace kld::inspect
