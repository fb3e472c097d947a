#pragma once
// The source commands: the source list with its storage details, and the
// registration of every kind of disk image under a source operation. Each
// image body checks and claims under the lock, opens and proves the image
// on the pool without it, and registers under the lock again only when its
// operation is still the current one.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/command/dispatcher.h"
#include "app/shell/health_request.h"
#include "app/shell/app_state.h"
#include "app/shell/source_registry.h"
#include "app/shell/volume_rows.h"
#include "engine/records/source_row.h"
#include "engine/sources/storage_identity.h"
#include "engine/storage/source_storage_info.h"
#include "engine/storage/storage_inventory.h"
#include "platform/disk_topology.h"
#include "platform/sysfs.h"
#include "zephrin/device/drives.h"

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
// answers its row; else the limit and the counter are checked and the SourceSpec is
// registered as "acquisition-image-{n}".
SourceResultRow register_acquisition_source(AppStateInner& app, engine::SourceSpec spec);

// --- The source list -------------------------------------------------------

inline constexpr std::string_view WAIT_FOR_STORAGE_HEALTH =
    "Wait for the current storage health operation to finish";
inline constexpr std::string_view STORAGE_GENERATION_EXHAUSTED =
    "Storage inventory generation exhausted";
inline constexpr std::string_view STORAGE_SOURCE_CHANGED =
    "Storage health source changed; refresh sources and reopen review";

// The inventory's refresh (advance_storage_inventory) is the storage-health
// gate's: app/shell/health_request.h.

// One answered row: the source and its storage block.
struct SourceListItem {
  engine::Source row;
  engine::SourceStorageInfo storage;
};

// What the list is made from; each member replaceable by tests.
struct SourceListServices {
  std::function<std::vector<VolumeSource>()> volumes;
  std::function<std::vector<zephrin::device::PhysicalDriveInfo>()> drives;
  std::function<std::vector<kld::platform::WholeDisk>()> whole_disks;
  // None when the inventory cannot be had.
  std::function<std::optional<engine::Inventory>()> inventory;
};
const SourceListServices& system_source_list_services();

// The whole command: the refresh opened, the list built without the lock
// and committed under it; volumes, then physical disks, then the registered
// images by name.
std::expected<std::vector<SourceListItem>, std::string> list_sources_body(
    const AppState& app, const SourceListServices& services);

// The rules of the disk maps.
std::string_view trim_braces(std::string_view text);
bool is_basic_data_partition_type(std::string_view text);
// Identities that share a source id, a disk number or a uniqueness digest
// with another are all left out.
std::unordered_map<std::string, engine::HealthDiskIdentity> build_disk_identity_map(
    const std::vector<std::pair<std::string, engine::HealthDiskIdentity>>& identities);
bool serial_unique_in_inventory(const engine::HealthDiskIdentity& identity,
                                const std::vector<engine::InventoryDisk>& disks,
                                std::string_view serial);
bool volume_maps_to_disk(const engine::Source& row, const engine::SourceSpec& spec,
                         const engine::HealthDiskIdentity& identity,
                         const engine::Inventory& inventory);
// Volume id -> physical id for each listed volume exactly one identity
// passes for; `disks` are the machine's whole disks the physical SourceSpecs
// are numbered by.
std::unordered_map<std::string, std::string> map_volumes_to_disks(
    const std::unordered_map<std::string, RegisteredSource>& sources,
    const std::unordered_map<std::string, engine::HealthDiskIdentity>& identities,
    const engine::Inventory& inventory, const std::vector<kld::platform::WholeDisk>& disks);

// list_sources, open_disk_image, open_image, open_ewf_image,
// open_vhd_image, open_vhdx_image, open_vmdk_image, open_split_image,
// open_acquisition_image.
void wire_source_commands(Dispatcher& dispatcher);

}  // namespace kld::app
