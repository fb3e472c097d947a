/*
 * Checks an image source again before a scan and returns it with its disks reserved. A source with
 * a map is verified, reopened through that map and compared with the spec it came from; any other
 * image has its disks bound and is then probed. Both paths reserve before they open or probe, and
 * an early return lets the local reservation go.
 */
#include "engine/output/mapped_source_guard.h"

#include "engine/output/acquisition_image.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_guard.h"
#include "engine/sources/source_open.h"

namespace kld::engine {

namespace {

using Failure = std::unexpected<std::string>;

// A spec that kept only the digest counts too; it must not slip through as a plain image and be
// read without its map.
bool is_mapped_acquisition(const SourceSpec& s) {
  return s.mapped_acquisition || s.mapped_acquisition_digest;
}

bool has_image_descriptor(const SourceSpec& s) {
  return s.virtual_partition || s.split || s.vhd || s.vhdx || s.vmdk || s.ewf;
}

}  // namespace

std::expected<std::pair<SourceSpec, DiskReservation>, std::string> verify_mapped_image_source(
    SourceSpec spec, const DiskReservation* held, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
  if (is_mapped_acquisition(spec)) {
    if (has_image_descriptor(spec)) return Failure(CONFLICTING_MAPPED_DESCRIPTOR);
    auto reservation = verify_source_under_control(spec, held, control, topology);
    if (!reservation) return Failure(reservation.error());
    auto reopened = open_managed_acquisition_image(spec.path, ids_of_optional_set(*reservation),
                                                   control, topology);
    if (!reopened) return Failure(reopened.error());
    // Reopening reads the map afresh, so the result is compared with the spec the caller chose
    // before it takes that spec's place.
    if (!same_source(*reopened, spec)) return Failure(ACQUISITION_MAP_CHANGED);
    return std::pair{std::move(*reopened), std::move(*reservation)};
  }
  if (has_image_descriptor(spec) && !source_reconnect_verified(spec))
    return Failure(IMAGE_SESSION_NEEDS_RECONNECT);
  auto reservation = verify_source_under_control(spec, held, control, topology);
  if (!reservation) return Failure(reservation.error());
  auto bound = bind_source_disks(std::move(spec), ids_of_optional_set(*reservation));
  if (!bound) return Failure(bound.error().message());
  if (auto probed = probe_image_source(*bound, control, topology); !probed)
    return Failure(probed.error());
  // Catches a stop requested during the probe, which would otherwise end in success.
  if (auto c = check_not_cancelled(*control); !c) return Failure(c.error());
  return std::pair{std::move(*bound), std::move(*reservation)};
}

}  // namespace kld::engine
