// The one place that turns a SourceSpec into a reader over exactly the source
// it describes. The kind is never stored: it follows from which members the
// SourceSpec carries, asked in one fixed order (managed acquisition, virtual
// partition, E01, VMDK, VHDX, VHD, Split RAW, then a single-file RAW image or
// a device), and every kind-specific step is gated by the descriptor's
// agreement with its SourceSpec and, for opening, by the kind's session flag.
//
// Image containers and Split RAW sets open as their verified sessions.
// Virtual partitions and managed acquisition images are not wired into this
// dispatch yet: such a SourceSpec gets past its identity and session checks
// and is then refused with SOURCE_KIND_NOT_AVAILABLE, never opened as plain
// bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"
#include "zephrin/block/block_source.h"
#include "zephrin/device/device_error.h"
#include "zephrin/device/drives.h"

namespace kld::engine {

// Error texts of this layer are the sentences the user sees.
template <class T>
using SourceResult = std::expected<T, std::string>;

inline constexpr std::string_view RAW_EXTENSION_REQUIRED =
    "Single-file RAW image extension required";
inline constexpr std::string_view SOURCE_IMAGE_CHANGED = "Source image changed. Start a new scan.";
inline constexpr std::string_view SELECT_REGULAR_IMAGE = "Select a regular disk image file";
inline constexpr std::string_view SELECT_RAW_IMAGE =
    "Select a non-empty RAW image (.img, .raw, .dd, .bin)";
inline constexpr std::string_view MAPPED_IDENTITY_CHANGED = "Mapped acquisition identity changed";
inline constexpr std::string_view MAPPED_REQUIRES_REOPEN =
    "Mapped acquisition requires verified reopen and reservation";
// "{K} source opening is not available": a managed acquisition whose record
// is not held by this process ("Managed acquisition").
inline constexpr std::string_view SOURCE_KIND_NOT_AVAILABLE = "{} source opening is not available";
std::string source_kind_not_available(std::string_view kind);

// The kinds of a SourceSpec, in the order they are asked.
enum class SourceKind : std::uint8_t {
  MappedAcquisition,
  VirtualPartition,
  Ewf,
  Vmdk,
  Vhdx,
  Vhd,
  Split,
  RawImage,
  Device,
};
// "mapped_acquisition", "virtual_partition", "ewf", "vmdk", "vhdx", "vhd",
// "split", "raw_image", "device".
std::string_view source_kind_name(SourceKind kind);
// By the members present only; nothing is checked.
SourceKind source_kind_of(const SourceSpec& spec);

// The display text of a device-open error with the hint that raw volumes may
// need root.
std::string device_error_with_admin_hint(const zephrin::device::DeviceError& e);

// The extension rule of a single-file RAW image path: the text after the last
// dot of the file name (none when there is no dot, the only dot leads the
// name, or the name is ".."), valid UTF-8, one of img, raw, dd, bin in any
// ASCII case.
bool has_raw_image_extension(std::string_view path);

// The descriptor accessors with the session requirement of their kind: the
// accessor's identity text first, then "{K} session requires verified
// reconnect and disk reservation" when the kind's flag is clear.
SourceResult<std::shared_ptr<const EwfDescriptor>> ewf_session_descriptor(const SourceSpec& spec);
SourceResult<std::shared_ptr<const VmdkDescriptor>> vmdk_session_descriptor(const SourceSpec& spec);
SourceResult<std::shared_ptr<const VhdxDescriptor>> vhdx_session_descriptor(const SourceSpec& spec);
SourceResult<std::shared_ptr<const VhdDescriptor>> vhd_session_descriptor(const SourceSpec& spec);
SourceResult<std::shared_ptr<const SplitDescriptor>> split_session_descriptor(
    const SourceSpec& spec);
// The accepted virtual descriptor (null without one) or the check's text.
SourceResult<std::shared_ptr<const VirtualDescriptor>> virtual_descriptor_of_spec(
    const SourceSpec& spec);
// With "Virtual partition requires verified reconnect and disk reservation"
// when the flag is clear.
SourceResult<std::shared_ptr<const VirtualDescriptor>> virtual_session_descriptor(
    const SourceSpec& spec);

// A rejected virtual descriptor counts as absent in these three.
bool virtual_partition_includes_live(const SourceSpec& spec);
std::optional<std::pair<std::uint64_t, std::uint64_t>> virtual_partition_window(
    const SourceSpec& spec);
std::optional<std::uint64_t> source_logical_length(const SourceSpec& spec);

// The key of the SourceSpec's validated descriptor; none for a plain source.
SourceResult<std::optional<std::string>> source_descriptor_key(const SourceSpec& spec);

// The managed-acquisition step: "Mapped acquisition requires verified reopen
// and reservation" for a digest without its record; nothing for a SourceSpec with
// neither.
SourceResult<void> mapped_acquisition_step(const SourceSpec& spec);

// The kinds of the dispatch ahead of the images (managed acquisition,
// virtual partition) that their own branches did not take: none when the
// SourceSpec has neither, else the first refusal (an identity or session
// text, or that no record of a managed acquisition is held).
std::optional<std::string> descriptor_kind_refusal(const SourceSpec& spec);

// Opens the source the SourceSpec describes, read-only. Devices open through
// `devices` (the machine's own by default); disks are judged by `topology`,
// the one the source was identified by.
SourceResult<zephrin::block::SharedSource> open_source_reader(const SourceSpec& spec);
SourceResult<zephrin::block::SharedSource> open_source_reader(
    const SourceSpec& spec, const zephrin::device::DeviceProvider& devices);
// The same, the image, Split RAW and virtual-partition opens under `control`.
SourceResult<zephrin::block::SharedSource> open_source_reader_cancellable(
    const SourceSpec& spec, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// Proves that an image or virtual-partition source still opens; plain
// sources and managed acquisitions pass untouched.
SourceResult<void> probe_image_source(
    const SourceSpec& spec, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// The SourceSpec of a single-file RAW image the user picked: the canonical path,
// its size and last-write time. The path is looked at before anything is
// opened, so no FIFO or device is ever opened; the file is opened once to
// prove it is no known image container, and closed again.
SourceResult<SourceSpec> open_raw_image_file(const std::string& path);

}  // namespace kld::engine
