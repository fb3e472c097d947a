// The checks every reconstruction step runs before it touches the source:
// whether the selected row may be reconstructed at all, the allocation
// evidence of its deleted FAT entry re-established on the current volume,
// and whether a kept session still belongs to that row and geometry.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/reconstruct/report.h"
#include "engine/scan/volume_probe.h"
#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"
#include "engine/usn/research.h"
#include "platform/disk_topology.h"
#include "zephrin/block/block_source.h"
#include "zephrin/fs/interfaces.h"

namespace kld::engine {

using kld::store::CandidateEntry;

inline constexpr std::uint64_t RECONSTRUCTION_MAX_BYTES = 2'097'152;
inline constexpr std::uint64_t RECONSTRUCTION_MAX_SCOPE = 4'194'304;
inline constexpr std::uint64_t RECONSTRUCTION_MIN_CLUSTER = 512;
inline constexpr std::uint64_t RECONSTRUCTION_MAX_CLUSTER = 65'536;
inline constexpr std::size_t RECONSTRUCTION_MAX_ID = 160;

inline constexpr const char* REFUSE_NOT_ADMITTED =
    "Reconstruction research requires an admitted ordinary RAW image and a selected deleted "
    "metadata entry";
inline constexpr const char* REFUSE_NO_NAME = "Selected file name metadata unavailable";
inline constexpr const char* REFUSE_FORMAT = "Only baseline JPEG and simple PNG are supported";
inline constexpr const char* REFUSE_LENGTH = "Known bounded logical length required";
inline constexpr const char* REFUSE_SCOPE = "Invalid reconstruction scope";
inline constexpr const char* REFUSE_FS_CHANGED = "Selected filesystem changed";
inline constexpr const char* REFUSE_NO_ALLOCATION = "Filesystem allocation evidence unavailable";
inline constexpr const char* REFUSE_GEOMETRY = "Unsupported reconstruction geometry";
inline constexpr const char* REFUSE_INVALIDATED =
    "Reconstruction session invalidated; search again";
inline constexpr const char* REFUSE_OTHER_ENTRY =
    "Reconstruction session belongs to a different source, view or selected entry";
inline constexpr const char* REFUSE_GEOMETRY_CHANGED =
    "Reconstruction source geometry or selected metadata changed; search again";
inline constexpr const char* REFUSE_UNKNOWN_ID = "Unknown reconstruction hypothesis";
inline constexpr const char* REFUSE_UNKNOWN_ID_AGAIN =
    "Unknown reconstruction hypothesis; search again";

// The neighbouring services the checks stand on. The defaults are the
// engine's own; the re-verification of a stored row has none here and must
// be given.
struct ReconstructionServices {
  std::function<std::expected<void, std::string>(const SourceSpec&)> verify_session_source;
  std::function<bool(const SourceSpec&)> source_reconnect_verified;
  // The row's volume view after its source's identity was proven again.
  std::function<std::expected<zephrin::block::SharedSource, std::string>(const CandidateEntry&,
                                                                         const ScanControlPtr&)>
      reverify_cached_source;
  std::function<FileSystemKind(const zephrin::block::BlockSource&)> detect_filesystem_kind;
  std::function<std::expected<SharedVolumeFileSystem, std::string>(zephrin::block::SharedSource,
                                                                   FileSystemKind)>
      open_volume_filesystem;
  OpenFatPathWalk open_fat_walk;
};

// The engine's services, the source proof judging disks by `topology`;
// `reverify_cached_source` stays empty.
ReconstructionServices default_reconstruction_services(
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// The parent-path walk of a FAT volume that the selected-file research runs.
OpenFatPathWalk fat_path_walk();

struct ReconstructionAllocation {
  zephrin::block::SharedSource view;
  zephrin::fs::SharedFileSystem filesystem;
  std::uint64_t first_offset = 0;
  std::uint64_t expected_bytes = 0;
  std::uint64_t view_base = 0;
  std::uint64_t scope_offset = 0;
  std::uint64_t scope_length = 0;
  ReconstructionFormat format = ReconstructionFormat::Jpeg;
};

struct ReconstructionScope {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ReconstructionScope&) const = default;
};

// One search's result kept for review. Shared between the command that
// keeps it and the lane step that reads it; only `invalidated` changes.
struct ReconstructionSession {
  CandidateEntry entry;
  ReconstructionReport report;
  ScanControlPtr lane;
  std::uint64_t scope_offset = 0;
  std::uint64_t scope_length = 0;
  std::atomic<bool> invalidated{false};
};
using SharedReconstructionSession = std::shared_ptr<ReconstructionSession>;

using ReconstructionResult = std::expected<ReconstructionFormat, std::string>;

// The format by the name's last extension (jpg, jpeg or png in any case).
std::optional<ReconstructionFormat> reconstruction_format_of_name(std::string_view name);

ReconstructionResult check_reconstruction_request(const CandidateEntry& entry,
                                                  const ReconstructionServices& services);
bool reconstruction_request_admissible(const CandidateEntry& entry,
                                       const ReconstructionServices& services);
ReconstructionResult check_reconstruction_scope(const CandidateEntry& entry, std::uint64_t offset,
                                                std::uint64_t length,
                                                const ReconstructionServices& services);
// A scope of 1 to 4 MiB whose end does not overflow.
bool reconstruction_scope_valid(std::uint64_t offset, std::uint64_t length);

// At most 4 MiB of whole clusters of the data area, centred on the first
// cluster as far as the data area allows.
std::expected<ReconstructionScope, std::string> reconstruction_scope_window(
    std::uint64_t first_offset, std::uint64_t cluster_size, std::uint64_t data_offset,
    std::uint64_t end);

std::expected<ReconstructionAllocation, std::string> check_reconstruction_allocation(
    const CandidateEntry& entry, std::optional<ReconstructionScope> scope,
    const ScanControlPtr& lane, const ReconstructionServices& services);

ReconstructionResult check_reconstruction_session(const ReconstructionSession& session,
                                                  const CandidateEntry& entry,
                                                  const ReconstructionServices& services);
std::expected<void, std::string> check_reconstruction_geometry(
    const ReconstructionAllocation& allocation, const ReconstructionReport& report);
std::expected<const ReconstructionHypothesis*, std::string> find_reconstruction_hypothesis(
    const ReconstructionSession& session, std::string_view id);

// The lane's own stop: its control cancelled, or stopped while not
// proceeding; the thread's interactive scope ended or out of budget.
bool reconstruction_lane_stopped(const ScanControlPtr& lane);
// The session invalidated, then the lane's stop.
bool reconstruction_stop_requested(const ReconstructionSession& session);

bool is_power_of_two(std::uint64_t v);

}  // namespace kld::engine
