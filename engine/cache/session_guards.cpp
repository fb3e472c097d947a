/*
 * Opens a saved session in two variants that share one sequence: check for cancellation, refuse
 * wrong schema versions, reserve and verify the source, have the entries proven, check for
 * cancellation again. The versions come before the reservation so that a refusal costs no access
 * to the source. On success the entries and the reservation leave together; on failure the caller
 * gets only the error text.
 */
#include "engine/cache/session_guards.h"

#include <utility>

#include "engine/scan/source_reconnect.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/source_guard.h"

namespace kld::engine {

namespace {

using Failure = std::unexpected<std::string>;

}  // namespace

std::expected<GuardedEntries, std::string> verify_image_session(const UsnVerifiedSession& session,
                                                                const DiskReservation* held,
                                                                const ScanControlPtr& control,
                                                                const UsnReconnectSteps& steps) {
  // Comes ahead of the version test, so a cancelled request reports the cancellation whatever the
  // schema.
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
  if (session.header.version != USN_VERIFIED_CACHE_VERSION)
    return Failure(VERIFIED_USN_SESSION_REQUIRED);
  auto reservation =
      verify_source_under_control(session.header.spec, held, control, *steps.topology);
  if (!reservation) return Failure(reservation.error());
  // Passes the disks actually reserved, not those in the saved header, so the reconnect can
  // compare the two.
  auto entries =
      reconnect_usn_verified_session(session, ids_of_optional_set(*reservation), control, steps);
  if (!entries) return Failure(entries.error());
  // A stop requested during the rescan discards its finished result.
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
  // Moving the reservation out hands its lifetime to the caller along with the entries.
  return GuardedEntries{std::move(*entries), std::move(*reservation)};
}

std::expected<GuardedEntries, std::string> verify_usn_session(
    const ReopenedCache& cache, const DiskReservation* held, const ScanControlPtr& control,
    const VolumeProbes& probes, const kld::platform::DiskTopology& topology) {
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
  // Each journal schema gets its own message: this one can still be reopened through
  // `verify_image_session`, the archive below cannot.
  if (cache.version == USN_VERIFIED_CACHE_VERSION)
    return Failure("USN verified session requires explicit guarded reconnect");
  if (cache.version == USN_ARCHIVE_CACHE_VERSION)
    return Failure("USN historical archive; start a fresh scan to access content");
  auto reservation = verify_source_under_control(cache.spec, held, control, topology);
  if (!reservation) return Failure(reservation.error());
  auto entries =
      check_reopened_source(cache, ids_of_optional_set(*reservation), control, probes, topology);
  if (!entries) return Failure(entries.error());
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
  return GuardedEntries{std::move(*entries), std::move(*reservation)};
}

}  // namespace kld::engine
