// The checks an acquisition passes before it writes a byte and again before
// every block it reads: the image and map go under a new, valid name into a
// plain directory on another physical disk with room for the image and the
// largest map; the source is a disk, a volume or an ordinary single-file RAW
// image whose disks, size and identity are unchanged; the image and map are
// the very files the map names. Also the building of a new map header with
// the source key and the identity samples a resume recognises the source by.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output/acquisition_map.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/backing_error.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"
#include "platform/held_directory.h"
#include "platform/unique_fd.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

inline constexpr std::size_t MAX_ACQUISITION_NAME_UNITS = 248;
// Room kept free beside the image for the largest map.
inline constexpr std::uint64_t MAP_SPACE_RESERVE = 314'572'800;

inline constexpr std::string_view DIFFERENT_DISK_TEXT =
    "Acquisition requires a different physical destination disk";
inline constexpr std::string_view EXISTING_ACQUISITION_TEXT =
    "Acquisition image or map already exists; use explicit Resume or another filename";
inline constexpr std::string_view NAME_TOO_LONG_TEXT = "Acquisition filename is too long";
inline constexpr std::string_view MISSING_OUTPUT_DIRECTORY_TEXT = "Missing output directory";
inline constexpr std::string_view DESTINATION_CHANGED_TEXT =
    "Acquisition destination physical disk identity changed";
inline constexpr std::string_view SOURCE_DISKS_CHANGED_TEXT =
    "Acquisition source physical disk identity changed";
inline constexpr std::string_view UNSUPPORTED_SOURCE_KIND_TEXT =
    "Acquisition currently supports physical disks, volumes and ordinary RAW files only";
inline constexpr std::string_view UNSUPPORTED_SOURCE_TEXT = "Unsupported acquisition source";
inline constexpr std::string_view RAW_SOURCE_NOT_RAW_TEXT =
    "Acquisition source must be ordinary RAW";
inline constexpr std::string_view RANGE_TEXT = "Invalid acquisition range or map capacity";
inline constexpr std::string_view SOURCE_TOO_SMALL_TEXT =
    "Source too small for independent acquisition identity";
inline constexpr std::string_view TOO_FEW_SAMPLES_TEXT =
    "Not enough readable independent source samples for safe resume identity";
inline constexpr std::string_view SOURCE_IDENTITY_CHANGED_TEXT =
    "Acquisition source identity or geometry changed";
inline constexpr std::string_view SOURCE_SAMPLES_CHANGED_TEXT =
    "Acquisition source samples changed";

// The validated output: the held chain from "/" to the output directory
// (closed when the record goes), that directory's final path and topology,
// and the image name (ending in ".kld.img").
struct AcquisitionOutput {
  std::vector<kld::platform::HeldDirectory> directories;
  std::string directory_path;
  ParentVolume topology;
  std::string image_name;
  std::string map_name() const { return image_name + ".kldmap"; }
};

enum class AcquisitionFileKind : std::uint8_t { Image, Map };

// An open image or map file, locked (exclusively for writing, shared for
// reading), with its identity digest.
struct AcquisitionFile {
  kld::platform::UniqueFd fd;
  Digest32 identity{};
};

// The RAW image file side of a resolved source: what the fence re-checks.
struct RawAcquisitionSource {
  std::vector<kld::platform::HeldDirectory> directories;
  std::string directory_path;
  ParentVolume parent;
  std::uint64_t length = 0;
  BackingStamp stamp;
};

struct ResolvedAcquisitionSource {
  zephrin::block::SharedSource reader;
  Digest32 source_key{};
  std::optional<RawAcquisitionSource> raw;  // none for a disk or volume
};

struct DestinationCheck {
  DiskSet source_disks;
  DiskSet destination_disks;
  std::uint64_t free_bytes = 0;
};

using kld::platform::DiskTopology;

std::expected<AcquisitionOutput, std::string> validate_acquisition_filename(
    std::string_view path, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

std::expected<void, std::string> verify_acquisition_destination(
    const AcquisitionOutput& output, const DiskSet& destination_disks,
    const DiskTopology& topology = kld::platform::system_disk_topology());

std::expected<void, std::string> refuse_existing_acquisition(const AcquisitionOutput& output);

// Bytes free to us on the output directory's volume.
std::expected<std::uint64_t, std::string> check_destination_capacity(
    const AcquisitionOutput& output);

// Opens the image or the map by name under the output directory (never
// through a final link), created new or existing only, and proves it with
// check_acquisition_output_path.
std::expected<AcquisitionFile, std::string> open_acquisition_file(
    const AcquisitionOutput& output, AcquisitionFileKind which, bool create_new, bool write,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// A regular single-link file that lies, under its expected name, in the
// output directory; answers its identity digest (volume serial, file id and
// birth time: the writes change every other time).
std::expected<Digest32, std::string> check_acquisition_output_path(
    const AcquisitionOutput& output, int fd, AcquisitionFileKind which,
    const DiskTopology& topology = kld::platform::system_disk_topology());

std::expected<ResolvedAcquisitionSource, std::string> resolve_acquisition_source(
    const SourceSpec& spec, const DiskSet& expected_disks, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

std::expected<DestinationCheck, std::string> check_acquisition_destination_disk(
    const SourceSpec& spec, std::string_view destination, bool resume,
    const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The text of a failed check of the source's folder or file: one that went
// away while held (a device unplugged, a FUSE daemon that died) is the source
// becoming unavailable, said in the acquisition's own words with the
// system's text after them; anything else as it is.
std::string acquisition_source_error_text(const BackingError& e);

// Run before a run starts, before every read and twice in every checkpoint.
std::expected<void, std::string> check_acquisition_fence(
    const ResolvedAcquisitionSource& source, const SourceSpec& spec, const DiskSet& source_disks,
    const AcquisitionOutput& output, const DiskSet& destination_disks,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The header of a new acquisition, samples taken and every rule checked.
std::expected<Header, std::string> validate_acquisition_options(
    const zephrin::block::BlockSource& reader, const Digest32& source_key,
    const Digest32& output_id, const Digest32& map_id, std::uint64_t start, std::uint64_t length,
    const Options& options, const ScanControlPtr& control);

std::expected<std::vector<Sample>, std::string> select_identity_samples(
    const zephrin::block::BlockSource& reader, const ScanControlPtr& control);

std::expected<void, std::string> verify_acquisition_source_samples(
    const zephrin::block::BlockSource& reader, const Digest32& source_key, const Header& header,
    const ScanControlPtr& control);

}  // namespace kld::engine
