// The storage-health gate over the application record: one read admitted at
// a time, only for a disk the current source list identified without doubt,
// re-checked after every stretch without the lock; the context the health
// dialog is shown; the cancel; the advance of the storage inventory that a
// source listing makes; and the scan's read evidence kept for the dialog.
// Nothing here touches a device.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/shell/app_state.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/scan_control.h"
#include "engine/sources/storage_identity.h"
#include "engine/storage/health_context.h"
#include "platform/sysfs.h"

namespace kld::app {

inline constexpr std::string_view WAIT_FOR_OPERATION_TEXT =
    "Wait for the current operation to finish";
inline constexpr std::string_view WAIT_FOR_HEALTH_TEXT =
    "Wait for the current storage health operation to finish";
inline constexpr std::string_view INVENTORY_EXHAUSTED_TEXT =
    "Storage inventory generation exhausted";

// An admitted read, carried by its body. While it lives it holds the
// source-operation slot, the running-request record and `cache_busy`;
// dropping it gives back whatever of these still names its control.
class StorageHealthAdmission {
 public:
  StorageHealthAdmission(StorageHealthAdmission&& other) noexcept = default;
  StorageHealthAdmission& operator=(StorageHealthAdmission&&) = delete;
  StorageHealthAdmission(const StorageHealthAdmission&) = delete;
  ~StorageHealthAdmission();

  std::string source_id;
  std::string request;
  engine::SourceSpec spec;
  engine::HealthDiskIdentity identity;  // from the disk map, disk number included
  // A share of the session's source lease, when one is held.
  std::optional<engine::DiskReservation> held;
  std::uint64_t generation = 0;
  std::uint64_t session = 0;
  engine::ScanControlPtr control;
  AppState app;

  // Only storage_health_request makes one that holds the gate.
  StorageHealthAdmission() = default;
};

// Admits one read of `source_id`'s disk, checking in order: the request id,
// the two decimal texts, then under the lock the listing and session, the
// busy rule and the disk map; then takes the source-operation slot, sets
// `cache_busy` and records the running request. A refusal changes nothing.
std::expected<StorageHealthAdmission, std::string> storage_health_request(
    const AppState& app, std::string_view source_id, std::string_view inventory_revision,
    std::string_view session, std::string_view request,
    const kld::platform::SysfsRoots& roots = {});

// With the lock held: the admission still holds (not cancelled, same
// listing, session, disk identity and registration, and the slot and the
// running request still its own).
std::expected<void, std::string> finish_storage_health_request(
    const StorageHealthAdmission& admission, AppStateInner& app,
    const kld::platform::SysfsRoots& roots = {});

// Ends the admitted read under the lock: the running request, the slot and
// `cache_busy` are given back. False (nothing given back) when the slot no
// longer holds the read's control.
bool release_storage_health_request(const StorageHealthAdmission& admission, AppStateInner& app);

// Stops the running read named `request`: true when it was stopped, false
// when no read of that id holds the slot.
std::expected<bool, std::string> cancel_storage_health_request(std::string_view request,
                                                               const AppState& app);

// With the lock held: the context of `source_id` under the current listing;
// `revision`, when given, must be the current inventory revision.
std::expected<engine::StorageHealthContext, std::string> resolve_storage_health_context(
    AppStateInner& app, std::string_view source_id, const std::optional<std::string>& revision,
    const kld::platform::SysfsRoots& roots = {});

// The same, taking the lock.
std::expected<engine::StorageHealthContext, std::string> storage_health_context_body(
    std::string_view source_id, const std::optional<std::string>& revision, const AppState& app,
    const kld::platform::SysfsRoots& roots = {});

// A source listing's hold on the storage inventory: the revision it raised.
// Dropping it clears the refresh mark while the revision is still its own.
class StorageInventoryRefresh {
 public:
  StorageInventoryRefresh(AppState app, std::uint64_t revision)
      : app_(std::move(app)), revision_(revision) {}
  StorageInventoryRefresh(StorageInventoryRefresh&& other) noexcept
      : app_(std::move(other.app_)), revision_(other.revision_) {}
  StorageInventoryRefresh& operator=(StorageInventoryRefresh&&) = delete;
  ~StorageInventoryRefresh();
  std::uint64_t revision() const { return revision_; }

 private:
  AppState app_;
  std::uint64_t revision_;
};

// A source listing begins: refused while another listing or a health read
// runs ("Wait for the current storage health operation to finish"); else the
// revision goes up by one, the refresh is marked and the disk maps and the
// scan's read evidence are dropped.
std::expected<StorageInventoryRefresh, std::string> advance_storage_inventory(const AppState& app);

// With the lock held, the listing of `refresh` commits its disk maps: the
// refresh mark must still be its own ("Storage health source changed; ...").
// The listing is published from then on.
std::expected<void, std::string> commit_storage_inventory(
    AppStateInner& app, const StorageInventoryRefresh& refresh,
    std::unordered_map<std::string, engine::HealthDiskIdentity> disks,
    std::unordered_map<std::string, std::string> volumes);

// The listing committed at the current revision is in force.
bool storage_listing_published(const AppStateInner& app);

// The scan's hooks, with the lock held: arming at a fresh scan's start, and
// the observation when it ends (`ended_with_outcome`: the scan state's
// unreadable count is the outcome's).
void begin_storage_read_evidence(AppStateInner& app, const std::string& source_id,
                                 std::uint64_t session, const engine::ScanControlPtr& control);
void record_storage_read_evidence(AppStateInner& app, const engine::ScanControlPtr& control,
                                  bool ended_with_outcome);

}  // namespace kld::app
