#pragma once
// The source commands: the source list with its storage details, and the
// registration of every kind of disk image under a source operation. Each
// image body checks and claims under the lock, opens and proves the image
// on the pool without it, and registers under the lock again only when its
// operation is still the current one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/command/dispatcher.h"
#include "app/shell/app_state.h"
#include "app/shell/source_registry.h"
#include "engine/records/source_row.h"
#include "platform/disk_topology.h"

namespace kld::app {

inline constexpr std::string_view WAIT_FOR_CURRENT_ACQUISITION =
    "Wait for the current acquisition to finish";
inline constexpr std::string_view SOURCE_VERIFICATION_CANCELLED = "Source verification cancelled";
inline constexpr std::string_view INVALID_EXPECTED_SPLIT_SIZE =
    "Invalid expected Split RAW logical size";
inline constexpr std::string_view MAPPED_SOURCE_LIMIT =
    "Mapped source limit reached; restart the application";
inline constexpr std::string_view SOURCE_ID_EXHAUSTED = "Source ID exhausted";
inline constexpr std::size_t MAX_MAPPED_SOURCES = 128;

using SourceResultRow = std::expected<engine::Source, std::string>;

// The expected logical size of a Split RAW set as the user typed it: 1 to 20
// ASCII digits whose value fits 64 bits.
std::optional<std::uint64_t> parse_expected_split_size(std::string_view text);

// The bodies, one per kind (the topology is the one the disks are told by).
SourceResultRow open_image_path(const std::string& path, const AppState& app);
SourceResultRow open_image_kind(DiskImageKind kind, const std::string& path, const AppState& app,
                                const kld::platform::DiskTopology& topology);
SourceResultRow open_split_source(const std::string& path, std::uint16_t count,
                                  std::optional<std::uint64_t> expected_size, const AppState& app,
                                  const kld::platform::DiskTopology& topology);

// Under the lock: a registered mapped acquisition equal to the SourceSpec
// answers its row; else the limit and the counter are checked and the spec is
// registered as "acquisition-image-{n}".
SourceResultRow register_acquisition_source(AppStateInner& app, engine::SourceSpec spec);

// list_sources, open_disk_image, open_image, open_ewf_image,
// open_vhd_image, open_vhdx_image, open_vmdk_image, open_split_image,
// open_acquisition_image.
void wire_source_commands(Dispatcher& dispatcher);

}  // namespace kld::app
