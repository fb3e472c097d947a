/*
 * Proves that a saved journal session still describes its source, then rebuilds its rows. The
 * saved data and the disks are checked first, then a full rescan runs into a refresher that pairs
 * its finds with the cached entries, and the source and disks are checked once more. Rows are
 * returned only after all of that, so no partial result leaves on a failure.
 */
#include "engine/cache/usn_reconnect.h"

#include <map>
#include <memory>

#include "engine/cache/cache_validator.h"
#include "engine/cache/refresh_cached.h"
#include "engine/scan/scan_mode.h"
#include "engine/scan/scan_settings.h"
#include "engine/scan/source_reconnect.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"

namespace kld::engine {

namespace {

using Failure = std::unexpected<std::string>;

}  // namespace

std::expected<void, std::string> validate_usn_verified_session(const UsnVerifiedSession& session) {
  auto validator = begin_cache_validation(session.header);
  if (!validator) return Failure(validator.error());
  // Stops at the first entry refused and returns that error as it is; the finishing step runs only
  // once all entries have passed.
  for (const Entry& e : session.entries)
    if (auto r = validate_session_cache(*validator, entry_view(e)); !r) return r;
  if (auto n = finish_cache_validation(std::move(*validator)); !n) return Failure(n.error());
  return {};
}

std::expected<std::vector<store::CandidateEntry>, std::string> reconnect_usn_verified_session(
    const UsnVerifiedSession& session, const DiskSet& reserved, const ScanControlPtr& control,
    const UsnReconnectSteps& steps) {
  // Without the validator nothing in the header is trusted.
  if (!steps.validate) return Failure(USN_SCHEMA_REQUIRED);
  if (auto v = steps.validate(session); !v) return Failure(v.error());
  const SessionCacheHeader& header = session.header;
  // Tested here as well because the validation step can be replaced by the caller.
  if (header.version != USN_VERIFIED_CACHE_VERSION) return Failure(USN_SCHEMA_REQUIRED);
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());

  const SourceSpec& spec = header.spec;
  const kld::platform::DiskTopology& topology = *steps.topology;
  // Equality both ways: saved {7} with reserved {7, 9} is refused just like a reservation that
  // lacks a disk.
  if (reserved.empty() || !spec.disks || spec.disks->empty() || *spec.disks != reserved)
    return Failure(USN_RESERVATION_MISMATCH);
  {
    // The saved numbers may be out of date, so the topology is asked where the source lies now.
    auto disks = source_physical_disks(spec, control, topology);
    if (!disks) return Failure(disks.error());
    if (*disks != reserved) return Failure(USN_RESERVATION_MISMATCH);
  }
  if (auto v = verify_session_source(spec, topology); !v) return Failure(v.error());

  std::map<CachedObjectIdentity, std::size_t> identities;
  for (std::size_t i = 0; i < session.entries.size(); ++i) {
    const Entry& e = session.entries[i];
    // `emplace` keeps the first of two equal keys, so without this refusal the second entry could
    // not be matched.
    if (!identities.emplace(cached_object_identity(e.candidate, e.directory), i).second)
      return Failure(USN_DUPLICATE_IDENTITY);
  }
  CachedCandidateRefresher refresher(session.entries, std::make_shared<const SourceSpec>(spec),
                                     std::move(identities));

  auto mode = parse_scan_mode(header.mode);
  if (!mode) return Failure(mode.error());
  ScanSettings settings = default_scan_settings();
  settings.formats = header.state.formats;
  settings.performance_profile = header.state.performance_profile;
  // These settings override the defaults so that the scan reads the journal, resumes nothing and
  // reuses no metadata.
  settings.usn_journal = true;
  settings.checkpoint.reset();
  settings.reuse_metadata = false;

  // The control may already carry failures from earlier work, so only the difference counts: 2
  // before and 2 after passes, 2 before and 3 after is refused.
  const std::uint64_t read_errors_before = control->read_failures();
  auto outcome = run_scan(spec, *mode, settings, control, refresher, steps.environment);
  if (!outcome) return Failure(outcome.error());
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
  // The flag catches new or altered candidates and the leftovers catch vanished ones. The
  // remaining tests refuse a scan that was cut short or missed data, even when each entry was
  // matched.
  if (refresher.changed() || !refresher.unmatched().empty() || outcome->stopped_early ||
      outcome->limited || outcome->candidates != session.entries.size() ||
      outcome->unreadable_bytes != 0 || control->read_failures() != read_errors_before)
    return Failure(USN_EVIDENCE_CHANGED);

  // Repeated because the source could have been exchanged while the rescan ran.
  if (auto v = verify_session_source(spec, topology); !v) return Failure(v.error());
  {
    auto disks = source_physical_disks(spec, control, topology);
    if (!disks) return Failure(disks.error());
    if (*disks != reserved) return Failure(USN_TOPOLOGY_CHANGED);
  }
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());

  std::vector<store::CandidateEntry> rows;
  rows.reserve(refresher.slots().size());
  // Slots stand in entry order, so the rows come out in saved order whatever order the rescan
  // reported them in.
  for (auto& slot : refresher.slots()) {
    if (!slot) return Failure(USN_MISSING_CANDIDATE);
    rows.push_back(std::move(*slot));
  }
  return rows;
}

}  // namespace kld::engine
