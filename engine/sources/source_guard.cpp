#include "engine/sources/source_guard.h"

#include "engine/sources/continue_check.h"
#include "engine/sources/physical_disks.h"

namespace kld::engine {

namespace {

template <class Lock>
std::expected<DiskReservation, std::string> guarded(const SourceSpec& spec,
                                                    const ScanControlPtr& control,
                                                    const kld::platform::DiskTopology& topology,
                                                    Lock&& lock) {
  if (auto c = check_not_cancelled(*control); !c) return std::unexpected(c.error());
  auto disks = source_physical_disks(spec, control, topology);
  if (!disks) return std::unexpected(disks.error());
  auto reservation = lock(*disks);
  if (!reservation) return std::unexpected(reservation.error().message());
  if (auto c = check_not_cancelled(*control); !c) return std::unexpected(c.error());
  return std::move(*reservation);
}

}  // namespace

std::expected<DiskReservation, std::string> verify_source_under_control(
    const SourceSpec& spec, const DiskReservation* held, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  return guarded(spec, control, topology,
                 [&](const DiskSet& d) { return reserve_source_disks(d, held); });
}

std::expected<DiskReservation, std::string> verify_source_under_control(
    const SourceSpec& spec, const DiskReservation* held, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology, const std::string& lock_folder) {
  return guarded(spec, control, topology,
                 [&](const DiskSet& d) { return reserve_source_disks(d, held, lock_folder); });
}

}  // namespace kld::engine
