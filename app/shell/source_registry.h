// The registry of the sources the front end can name: registration of disk
// images and virtual partitions under ids numbered by one counter, and the
// file-name check that sends a chosen image to its opener.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/shell/app_state.h"

namespace kld::app {

inline constexpr std::size_t MAX_VIRTUAL_SOURCES = 128;

// The image kinds by their codes.
enum class DiskImageKind : std::uint8_t {
  Raw = 0,
  Vhd = 1,
  Vhdx = 2,
  Vmdk = 3,
  Ewf = 4,
  Split = 5,
  Acquisition = 6
};

// Each answers the row of an equal registered source, or registers the
// SourceSpec under the next number. The caller holds the lock.
engine::Source register_image_source(AppStateInner& app, engine::SourceSpec spec);  // E01
engine::Source register_vhd_source(AppStateInner& app, engine::SourceSpec spec);
engine::Source register_vhdx_source(AppStateInner& app, engine::SourceSpec spec);
engine::Source register_vmdk_source(AppStateInner& app, engine::SourceSpec spec);
engine::Source register_split_source(AppStateInner& app, engine::SourceSpec spec);
engine::Source register_disk_image_source(AppStateInner& app, engine::SourceSpec spec);
std::expected<engine::Source, std::string> register_virtual_partition_source(
    AppStateInner& app, engine::SourceSpec spec);

// The row of a new registration: name from the path's file name, `total`
// from the SourceSpec's length, kind "image".
engine::Source image_source_row(const engine::SourceSpec& spec, std::string id,
                                std::string filesystem);

std::expected<DiskImageKind, std::string> check_disk_image_type(std::string_view path);

}  // namespace kld::app
