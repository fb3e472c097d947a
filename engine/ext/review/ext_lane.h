// EXT work in the interactive lane: before any EXT reader sees a byte the
// image is proven to be the one its SourceSpec describes, locked against
// writers and replacement, and identified by content; the partition is
// selected, the EXT step runs on a lane-aware reader, and the image is
// proven unchanged once more before the step's answer is given. Nothing is
// kept between runs.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/ext/review/ext_scan_index.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/interactive_scope.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/scan_control.h"
#include "zephrin/block/block_source.h"
#include "zephrin/volume/partition.h"

namespace kld::engine::ext {

inline constexpr std::string_view EXT_ORDINARY_RAW_REQUIRED =
    "EXT metadata inspection requires an ordinary RAW image file";
inline constexpr std::string_view EXT_IMAGE_CHANGED = "EXT image changed before inspection";
inline constexpr std::string_view EXT_IMAGE_IDENTITY_CHANGED = "EXT image identity changed";
inline constexpr std::string_view EXT_IMAGE_TOPOLOGY_CHANGED = "EXT image backing topology changed";
inline constexpr std::string_view EXT_IMAGE_FINGERPRINT_CHANGED = "EXT image fingerprint changed";
inline constexpr std::string_view EXT_PARTITION_UNAVAILABLE = "EXT partition selection unavailable";

// 96 MiB, 2,048 reads, 20 s for every EXT lane run.
inline constexpr LaneBudget EXT_LANE_BUDGET = FOREGROUND_LANE_BUDGET;

// An image, not a volume, not a device path or node, no container or
// virtual-partition descriptor, no mapped acquisition.
bool is_ordinary_raw_image(const SourceSpec& spec);
// The same without looking at the path: the record's own form only.
bool is_plain_single_file_image(const SourceSpec& spec);

// The first entry of that 1-based index, never an extended container or the
// GPT protective entry.
std::optional<zephrin::volume::PartitionEntry> find_partition_entry(
    std::span<const zephrin::volume::PartitionEntry> entries, std::uint32_t index);
std::string volume_error_text(const zephrin::volume::VolumeError& error);

// True when the lane must stop: its control cancelled or stopped outside
// proceed, the thread's scope ended or its budget spent.
bool ext_image_stop_check(const ScanControl& lane);
// Also stops when the caller's control is not running or has its stop flag.
bool ext_step_stop_check(const ScanControl& lane, const ScanControl& caller);

enum class ExtStopKind : std::uint8_t { Step, Image };

// What an EXT step is handed inside the proven image.
struct ExtStepInputs {
  const zephrin::block::BlockSource& volume;
  std::uint64_t view_base = 0;
  ExtPartitionSelection partition;
  StopCheck stop;
  const SourceSpec& spec;
};

// The image opened, locked and identified, and the selected volume over it.
struct VerifiedExtImage {
  LockedRawImage locked;
  zephrin::block::SharedSource reader;  // lane-aware, over the locked image
  zephrin::block::SharedSource volume;  // the reader or the partition's window
  std::uint64_t view_base = 0;
};

// Steps before the EXT step (lane test through partition selection).
std::expected<VerifiedExtImage, std::string> open_verified_ext_image(
    const ScanControlPtr& control, const SourceSpec& spec, ExtPartitionSelection partition);
// Steps after it: the source, the locked identity and the lane once more.
std::expected<void, std::string> prove_ext_image_unchanged(const ScanControl& control,
                                                           const SourceSpec& spec,
                                                           const VerifiedExtImage& image);

// One lane operation over a verified image; `caller` is the control on
// whose behalf it runs (the lane's own for the scan inspection).
template <typename T>
std::expected<T, std::string> run_on_verified_ext_image(
    const ScanControlPtr& control, const ScanControlPtr& caller, const SourceSpec& spec,
    ExtPartitionSelection partition, ExtStopKind stop_kind,
    const std::function<std::expected<T, std::string>(const ExtStepInputs&)>& step) {
  auto image = open_verified_ext_image(control, spec, partition);
  if (!image) return std::unexpected(std::move(image.error()));
  StopCheck stop;
  if (stop_kind == ExtStopKind::Step) {
    stop = [control, caller] { return ext_step_stop_check(*control, *caller); };
  } else {
    stop = [control] { return ext_image_stop_check(*control); };
  }
  const ExtStepInputs inputs{*image->volume, image->view_base, partition, std::move(stop), spec};
  auto result = step(inputs);
  if (!result) return result;
  if (auto proven = prove_ext_image_unchanged(*control, spec, *image); !proven)
    return std::unexpected(std::move(proven.error()));
  return result;
}

// The instance that builds the bounded scan index of the volume.
std::expected<ExtScanIndex, std::string> inspect_ext_metadata(const ScanControlPtr& control,
                                                              const ScanControlPtr& caller,
                                                              const SourceSpec& spec,
                                                              ExtPartitionSelection partition);

// The scan's entry: the ordinary RAW test, then inspect_ext_metadata in the
// lane of `control` (96 MiB, 2,048 reads, 20 s).
std::expected<ExtScanIndex, std::string> start_ext_metadata_inspection(
    const SourceSpec& spec, ExtPartitionSelection partition, ScanControlPtr control,
    CancelToken token);

}  // namespace kld::engine::ext
