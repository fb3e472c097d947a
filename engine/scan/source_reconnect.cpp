/*
 * Reopens the source of a saved session and lets its cached entries in only after the source has
 * been shown to be the same one. Control runs from the version refusals through the checks on
 * image and disks, the opening, the proof from the bytes and the building of the views to the
 * import. The disk and image checks are then repeated, because the source could have changed
 * meanwhile. The first step that fails ends the call with its text, so the order of the steps also
 * decides which message is given.
 */
#include "engine/scan/source_reconnect.h"

#include <fmt/format.h>

#include "engine/records/unreadable_range_set.h"
#include "engine/scan/lane_aware_reader.h"
#include "engine/scan/volume_probe.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/same_path.h"
#include "engine/sources/sampled_identity.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/volume/detect.h"

namespace kld::engine {

namespace {

using zephrin::fs::FileSystemKind;

// A spec with none of these is treated as plain, and only plain specs go through the image checks
// and the early disk comparison.
bool has_descriptor(const SourceSpec& s) {
  return s.virtual_partition || s.split || s.vhd || s.vhdx || s.vmdk || s.ewf ||
         s.mapped_acquisition || s.mapped_acquisition_digest;
}

constexpr std::string_view DISKS_CHANGED = "Source disk identity changed or cannot be verified";

// Disks that cannot be read now, disks that were never recorded and disks that differ all give the
// same refusal: an unknown identity counts as a changed one.
std::expected<void, std::string> disks_match(const SourceSpec& s,
                                             std::expected<DiskSet, std::string> now) {
  if (!now || !s.disks || *now != *s.disks) return std::unexpected(std::string(DISKS_CHANGED));
  return {};
}

// A recorded fingerprint decides alone, and the samples are consulted only when there is none.
// With neither, the source is refused with the recorded reason, if there is one.
std::expected<void, std::string> prove_identity(const SourceSpec& s,
                                                const zephrin::block::BlockSource& reader) {
  if (s.fingerprint) {
    auto fp = zephrin::block::source_fingerprint(reader);
    if (!fp) return std::unexpected(fp.error().message());
    if (*fp != *s.fingerprint)
      return std::unexpected("Source fingerprint changed; rescan before using these results.");
    return {};
  }
  if (s.sampled_identity) return verify_sampled_identity(*s.sampled_identity, reader);
  return std::unexpected(fmt::format(
      "Source fingerprint unavailable: {}. Metadata only; rescan to access file contents.",
      s.fingerprint_error.value_or("no verified samples")));
}

}  // namespace

VolumeViews build_volume_views(const zephrin::block::SharedSource& reader, FileSystemKind kind,
                               bool volume, const VolumeProbes& probes) {
  VolumeViews views;
  // Label and reader are moved out of the temporary list. The same_range indexes are not carried
  // over, so a repeated table entry has no key of its own among the views.
  for (ScanVolume& v : list_scan_volumes(reader, kind, volume, probes))
    views.emplace(VolumeKey{std::move(v.label),
                            v.partition ? std::optional<std::uint64_t>(v.start) : std::nullopt},
                  std::move(v.reader));
  return views;
}

std::expected<void, std::string> reconnect_cached_source(
    std::uint32_t version, SourceSpec s, const ScanControlPtr& control, std::uint64_t count,
    CachedEntryImport& import, const VolumeProbes& probes,
    const kld::platform::DiskTopology& topology) {
  if (version == USN_VERIFIED_CACHE_VERSION)
    return std::unexpected("USN verified session requires explicit guarded reconnect");
  if (version == USN_ARCHIVE_CACHE_VERSION)
    return std::unexpected("USN historical archive; start a fresh scan to access content");
  if (auto c = check_verification_cancel(*control); !c) return c;
  // Bound to a name so that it lives until the function returns, through the import and the
  // closing checks.
  const IoThreadRegistration registration = register_io_thread(control);

  // One set is shared by the spec given to the import and by the reader below. For a mapped
  // acquisition it stays null and the spec keeps what it came with.
  std::shared_ptr<UnreadableRangeSet> ranges;
  if (!s.mapped_acquisition_digest && !s.mapped_acquisition) {
    ranges = std::make_shared<UnreadableRangeSet>();
    s.unreadable_ranges = ranges;
  }
  const bool plain = !has_descriptor(s);
  if (plain && s.image) {
    auto reopened = open_raw_image_file(s.path);
    if (!reopened) return std::unexpected(reopened.error());
    if (!same_path(reopened->path, s.path)) return std::unexpected("Image path changed");
    if (auto v = verify_session_source(s, topology); !v) return v;
  }
  // Sources with a descriptor skip this early comparison; their disks are compared once, after the
  // import.
  if (plain) {
    if (auto d = disks_match(s, physical_disk_identity(s, topology)); !d) return d;
  }

  // Proceed: the stop flag never breaks the reconnect's own reads.
  auto lane = ScanControl::create();
  lane->finish();
  auto opened = open_source_reader_cancellable(s, control, topology);
  if (!opened) return std::unexpected(opened.error());
  // Catches a stop requested while the source was being opened, before the identity reads begin.
  if (auto c = check_verification_cancel(*control); !c) return c;
  const zephrin::block::SharedSource reader =
      std::make_shared<LaneAwareReader>(std::move(*opened), lane, ranges, false);

  // Must stay ahead of the views and the import, which rely on the bytes being those that were
  // scanned.
  if (auto p = prove_identity(s, *reader); !p) return p;

  const FileSystemKind kind = detect_filesystem_kind(*reader);
  auto virtual_descriptor = virtual_descriptor_of_spec(s);
  if (!virtual_descriptor) return std::unexpected(virtual_descriptor.error());
  // A spec without a virtual descriptor passes; otherwise the kind recorded in it must equal the
  // one just detected.
  if (*virtual_descriptor && (*virtual_descriptor)->view.filesystem != kind)
    return std::unexpected("Virtual partition filesystem evidence changed");

  const VolumeViews views = build_volume_views(reader, kind, s.volume, probes);
  // Asked before the import starts, so a shortage of memory is refused with no entry taken over.
  if (!import.reserve(count))
    return std::unexpected("Not enough available memory to open the scan cache");
  if (auto i = import.import(control, s, views); !i) return i;
  if (auto c = check_verification_cancel(*control); !c) return c;
  // The import has already run by now, so a refusal from here on leaves it filled: its entries
  // count only if the whole call succeeds.
  if (auto d = disks_match(s, source_physical_disks(s, control, topology)); !d) return d;
  if (plain) {
    if (auto v = verify_session_source(s, topology); !v) return v;
  }
  return check_verification_cancel(*control);
}

}  // namespace kld::engine
