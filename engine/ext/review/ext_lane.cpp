/*
 * Proves that an image file is still the one its record describes, then runs an EXT step on a
 * volume over it within a limited lane. The entry point tests the record's form, starts the lane
 * and calls inspect_ext_metadata, which passes through open_verified_ext_image, the step and
 * prove_ext_image_unchanged in that order. Size, time and identity are compared first, the content
 * only once the image is locked and read through the lane-aware reader. The control and the
 * interactive scope carry the stop state that the steps keep asking for.
 */
#include "engine/ext/review/ext_lane.h"

#include <optional>
#include <utility>

#include "engine/scan/interactive_lane.h"
#include "engine/scan/lane_aware_reader.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/sampled_identity.h"
#include "engine/sources/session_verify.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/device/device_path.h"
#include "zephrin/volume/detect.h"

namespace kld::engine::ext {

namespace {

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Size and both edge hashes must agree. A byte changed 100 bytes before the end lies in the last
// MiB, so it shows here even when the file's time was put back.
bool fingerprint_matches(const SourceFingerprint& recorded, const SourceFingerprint& now) {
  return recorded.size == now.size && recorded.first_mib_sha256 == now.first_mib_sha256 &&
         recorded.last_mib_sha256 == now.last_mib_sha256;
}

}  // namespace

// Reads only the record and touches no file. Containers, split sets and virtual partitions are
// turned away because more than one plain file's bytes is needed to describe them.
bool is_plain_single_file_image(const SourceSpec& spec) {
  if (!spec.image || spec.volume) return false;
  if (spec.virtual_partition || spec.split || spec.vhd || spec.vhdx || spec.vmdk || spec.ewf)
    return false;
  return !spec.mapped_acquisition && !spec.mapped_acquisition_digest;
}

bool is_ordinary_raw_image(const SourceSpec& spec) {
  return is_plain_single_file_image(spec) && !zephrin::device::is_device_node(spec.path);
}

std::optional<zephrin::volume::PartitionEntry> find_partition_entry(
    std::span<const zephrin::volume::PartitionEntry> entries, std::uint32_t index) {
  for (const auto& e : entries) {
    // The skip comes before the index test, so a container never answers for its index and a later
    // usable entry with the same index can still be found. The kind is tested first because the
    // type byte only has meaning for an MBR entry.
    if (e.partition_type.kind == zephrin::volume::PartitionType::Kind::Mbr &&
        (e.partition_type.is_mbr_extended() ||
         e.partition_type.mbr_type == zephrin::volume::MBR_PROTECTIVE_TYPE))
      continue;
    if (e.index == index) return e;
  }
  return std::nullopt;
}

std::string volume_error_text(const zephrin::volume::VolumeError& error) { return error.message(); }

// Any one of the three sources is enough to stop. With no scope in the slot, only the control and
// the budget state decide.
bool ext_image_stop_check(const ScanControl& lane) {
  if (lane.is_stopped()) return true;
  if (interactive_budget_state() == InteractiveState::Ended) return true;
  const auto& scope = interactive_scope_slot();
  return scope && scope->budget_exhausted;
}

// A paused caller stops the step, though the lane itself may go on; ext_image_stop_check alone
// would not see it.
bool ext_step_stop_check(const ScanControl& lane, const ScanControl& caller) {
  return ext_image_stop_check(lane) || caller.state() != RunState::Running || caller.stop_flag();
}

std::expected<VerifiedExtImage, std::string> open_verified_ext_image(
    const ScanControlPtr& control, const SourceSpec& spec, ExtPartitionSelection partition) {
  // A lane that has already ended is refused before the file is touched.
  if (ext_image_stop_check(*control)) return refuse(EXT_STOP_TEXT);

  // Declared outside the block because the lock must outlive it, while the thread registration
  // ends with the block. Later reads carry the control through LaneAwareReader instead.
  std::optional<LockedRawImage> locked;
  {
    // A cancel breaks blocked opens and reads while the image is identified.
    std::optional<IoThreadRegistration> registration;
    if (control->state() != RunState::Proceed) registration.emplace(register_io_thread(control));
    auto view = file_view_of_path(spec.path);
    if (!view) return std::unexpected(view.error().message());
    // A record without a length or a time counts as changed, since there is nothing to compare the
    // file with.
    if (!spec.len || *spec.len != view->length || !spec.modified ||
        *spec.modified != view->last_write_time)
      return refuse(EXT_IMAGE_CHANGED);
    auto lock = lock_raw_image(spec.path, *view);
    if (!lock) return std::unexpected(lock.error().message());
    locked.emplace(std::move(*lock));
    // Catches another file moved over the path with the same size and time, which the test above
    // lets through.
    if (spec.usn_backing && !(*spec.usn_backing == locked->identity))
      return refuse(EXT_IMAGE_IDENTITY_CHANGED);
    if (spec.disks) {
      // Disks that cannot be determined now are treated like disks that differ.
      auto disks = physical_disk_identity(spec);
      if (!disks || *disks != *spec.disks) return refuse(EXT_IMAGE_TOPOLOGY_CHANGED);
    }
    // The whole record re-proven once the image's own facts have answered
    // with their precise texts (its size, time and identity are checked
    // there too, under the session's wording).
    if (auto v = verify_session_source(spec); !v) return std::unexpected(std::move(v.error()));
  }

  VerifiedExtImage image{std::move(*locked), nullptr, nullptr, 0};
  image.reader = std::make_shared<LaneAwareReader>(image.locked.reader, control, nullptr, false);
  // The sampled identity is asked only when no full fingerprint was recorded; the two are not
  // combined.
  if (!spec.fingerprint) {
    if (spec.sampled_identity)
      if (auto s = verify_sampled_identity(*spec.sampled_identity, *image.reader); !s)
        return std::unexpected(std::move(s.error()));
  } else {
    auto now = zephrin::block::source_fingerprint(*image.reader);
    if (!now) return std::unexpected(now.error().message());
    if (!fingerprint_matches(*spec.fingerprint, *now)) return refuse(EXT_IMAGE_FINGERPRINT_CHANGED);
  }

  // Without a partition the volume is the whole image and view_base stays 0.
  if (!partition) {
    image.volume = image.reader;
    return image;
  }
  // The table is read from the image just proven, and the entry is looked up afresh on each run.
  // An index of 0 is a real selection that matches no 1-based entry, not a request for the whole
  // image.
  auto table = zephrin::volume::detect_partition_table(*image.reader);
  if (!table) return std::unexpected(volume_error_text(table.error()));
  const auto entry = find_partition_entry(table->entries, *partition);
  if (!entry) return refuse(EXT_PARTITION_UNAVAILABLE);
  auto window = zephrin::volume::open_partition(*entry, image.reader);
  if (!window) return std::unexpected(volume_error_text(window.error()));
  image.volume = std::move(*window);
  image.view_base = entry->offset;
  return image;
}

std::expected<void, std::string> prove_ext_image_unchanged(const ScanControl& control,
                                                           const SourceSpec& spec,
                                                           const VerifiedExtImage& image) {
  // The source and identity are tested before the lane, so a changed image is reported as such
  // even if the lane has stopped too. A stop found here still discards the step's finished answer.
  if (auto v = verify_session_source(spec); !v) return std::unexpected(std::move(v.error()));
  if (auto v = verify_raw_usn_identity(spec.path, image.locked.identity); !v)
    return std::unexpected(v.error().message());
  if (ext_image_stop_check(control)) return refuse(EXT_STOP_TEXT);
  return {};
}

std::expected<ExtScanIndex, std::string> inspect_ext_metadata(const ScanControlPtr& control,
                                                              const ScanControlPtr& caller,
                                                              const SourceSpec& spec,
                                                              ExtPartitionSelection partition) {
  // The Step kind makes the index builder's stop check listen to the caller as well as to the
  // lane.
  return run_on_verified_ext_image<ExtScanIndex>(
      control, caller, spec, partition, ExtStopKind::Step,
      [](const ExtStepInputs& in) -> std::expected<ExtScanIndex, std::string> {
        auto index = build_ext_scan_index(in.volume, in.view_base, in.partition, in.stop);
        if (!index) return std::unexpected(index.error().message());
        return std::move(*index);
      });
}

std::expected<ExtScanIndex, std::string> start_ext_metadata_inspection(
    const SourceSpec& spec, ExtPartitionSelection partition, ScanControlPtr control,
    CancelToken token) {
  // Refused before the lane starts, so an unsuitable record uses none of its budget.
  if (!is_ordinary_raw_image(spec)) return refuse(EXT_ORDINARY_RAW_REQUIRED);
  auto result = run_preview_lane(control, EXT_LANE_BUDGET, std::move(token), [&] {
    return inspect_ext_metadata(control, control, spec, partition);
  });
  control.reset();
  return result;
}

}  // namespace kld::engine::ext
