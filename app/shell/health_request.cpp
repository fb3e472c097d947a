/*
 * Guards the application record so that a storage-health read and a source listing exclude each
 * other. A listing advances the inventory revision, which empties the disk maps, and then commits
 * new maps at that revision; a read is admitted only against a committed revision, and takes the
 * source-operation slot, the running-request record and `cache_busy` together. The control pointer
 * made at admission is the proof of ownership: finishing, releasing and dropping all compare it
 * before they act. Functions that take `AppState` lock for themselves, while those that take
 * `AppStateInner` expect the caller to hold the lock.
 */
#include "app/shell/health_request.h"

#include <chrono>
#include <limits>
#include <utility>

#include "engine/sources/source_operation.h"
#include "engine/storage/health_gate.h"

namespace kld::app {

namespace {

using engine::HEALTH_INVALID_REQUEST_TEXT;
using engine::HEALTH_NEEDS_REGISTERED_DISK_TEXT;
using engine::HEALTH_REQUEST_CANCELLED_TEXT;
using engine::HEALTH_SOURCE_CHANGED_TEXT;

// Copies the text, so the error owns its characters.
std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_registered_image(const RegisteredSource& entry) {
  return entry.row.image || entry.spec.image;
}

bool physical_source_id(std::string_view id) {
  return id.size() > 8 && id.starts_with("physical-");
}

// The registry entry of a source the current listing (or an image
// registration) vouches for.
std::expected<const RegisteredSource*, std::string> resolve_listed_source(
    const AppStateInner& app, std::string_view source_id,
    const std::optional<std::string>& revision) {
  // While a listing is in progress even a known id is refused, since its entry may be about to be
  // replaced.
  if (!engine::valid_health_request_id(source_id) || app.storage_inventory_busy ||
      app.sources.empty())
    return refuse(HEALTH_SOURCE_CHANGED_TEXT);
  const auto it = app.sources.find(std::string(source_id));
  if (it == app.sources.end()) return refuse(HEALTH_SOURCE_CHANGED_TEXT);
  // The revision is compared as a number after parsing, so a text that does not parse is refused
  // just like a stale one.
  if (revision) {
    auto value = engine::parse_revision_text(*revision);
    if (!value || *value != app.storage_inventory_revision)
      return refuse(HEALTH_SOURCE_CHANGED_TEXT);
  }
  // An image needs no listing and passes without a revision. Any other source needs both the
  // current revision and a published listing: if the listing at revision 2 fails, its entries may
  // remain, but the last commit is still at 1 and they are refused.
  if (is_registered_image(it->second) || (revision && storage_listing_published(app)))
    return &it->second;
  return refuse(HEALTH_SOURCE_CHANGED_TEXT);
}

// The disk map's identity of a plain listed disk whose spec still names the
// mapped disk.
const engine::HealthDiskIdentity* matching_disk(const AppStateInner& app,
                                                std::string_view source_id,
                                                const RegisteredSource& entry,
                                                const kld::platform::SysfsRoots& roots) {
  // The pointer returned leads into the disk map, so it is good only under the lock and until the
  // map is next changed.
  const auto it = app.storage_disk_map.find(std::string(source_id));
  if (it == app.storage_disk_map.end() || is_registered_image(entry) ||
      !physical_source_id(source_id))
    return nullptr;
  // The number is worked out again from the spec through `roots` and compared with the one stored
  // at listing time. A node that has since come to mean another disk, or none, therefore does not
  // match.
  const auto number = engine::physical_drive_number(entry.spec, roots);
  return number && *number == it->second.disk ? &it->second : nullptr;
}

// A job that has ended may stay in the record; only an active state blocks a read.
bool acquisition_active(const AppStateInner& app) {
  return app.acquisition_job && engine::is_active_job_state(app.acquisition_job->status.state);
}

engine::ScanStateFacts scan_facts(const AppStateInner& app) {
  engine::ScanStateFacts f;
  f.source_unverified = app.source_identity_unavailable;
  f.cached_session = app.state.cached;
  f.refresh_pending = app.storage_inventory_busy;
  f.inventory_generation = app.storage_inventory_revision;
  f.session = app.state.session;
  // Two different pointers are used here: the progress control identifies the scan and may outlive
  // its worker, while `scan_control` is set only as long as a worker runs.
  f.current_scan_control = app.scan_progress_control;
  if (app.state.source) f.scan_source_id = app.state.source->id;
  f.scan_records_operation = !app.state.operation.empty();
  f.scan_worker_running = app.scan_control != nullptr;
  return f;
}

}  // namespace

StorageHealthAdmission::~StorageHealthAdmission() {
  // An admission without an app or a control owns nothing, so it must not take the lock. This
  // matters when `storage_health_request` returns, because the local admission is destroyed there
  // with the lock still held.
  if (!app || !control) return;
  auto guard = lock_app(*app);
  if (!guard) return;  // poisoned: nothing may be trusted to release
  // Both the id and the control must match, as a later read may reuse the same id. After
  // `release_storage_health_request` neither this test nor the next one matches, so the drop
  // changes nothing.
  if (app->storage_health_request && app->storage_health_request->request == request &&
      app->storage_health_request->control == control)
    app->storage_health_request.reset();
  // `cache_busy` goes with the slot: if another operation has taken the slot, the mark is no
  // longer this read's to clear.
  if (app->source_operation == control) {
    app->source_operation.reset();
    app->state.cache_busy = false;
  }
}

std::expected<StorageHealthAdmission, std::string> storage_health_request(
    const AppState& app, std::string_view source_id, std::string_view inventory_revision,
    std::string_view session, std::string_view request, const kld::platform::SysfsRoots& roots) {
  // The texts are checked before the lock is taken, so malformed input never waits for it.
  if (!engine::valid_health_request_id(request)) return refuse(HEALTH_INVALID_REQUEST_TEXT);
  auto revision = engine::parse_revision_text(inventory_revision);
  if (!revision) return refuse(revision.error());
  auto session_number = engine::parse_revision_text(session);
  if (!session_number) return refuse(session_number.error());

  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& a = *app;
  // Staleness is tested before the busy rule: a caller with an old listing is told to refresh, not
  // to wait for something that would not help.
  if (*revision != a.storage_inventory_revision || *session_number != a.state.session ||
      a.storage_inventory_busy)
    return refuse(HEALTH_SOURCE_CHANGED_TEXT);
  if (app_busy(a) || a.source_operation || a.storage_health_request || acquisition_active(a))
    return refuse(WAIT_FOR_OPERATION_TEXT);
  // The revision was compared just above; passing it on makes the lookup also demand that the
  // listing was committed.
  auto entry = resolve_listed_source(a, source_id, std::to_string(a.storage_inventory_revision));
  if (!entry) return std::unexpected(std::move(entry.error()));
  const engine::HealthDiskIdentity* identity = matching_disk(a, source_id, **entry, roots);
  if (!identity) return refuse(HEALTH_NEEDS_REGISTERED_DISK_TEXT);

  // The last step that can refuse. It comes after all the checks because it fills the slot, and a
  // refusal has to leave the record as it was.
  auto control = engine::new_source_operation(a.source_operation);
  if (!control) return std::unexpected(std::move(control.error()));
  StorageHealthAdmission admission;
  admission.source_id = std::string(source_id);
  admission.request = std::string(request);
  admission.spec = (*entry)->spec;
  // Spec and identity are copied, since the entry and the map may change once the lock is
  // released.
  admission.identity = *identity;
  if (a.source_lease) admission.held = *a.source_lease;
  admission.generation = a.storage_inventory_revision;
  admission.session = a.state.session;
  admission.control = *control;
  admission.app = app;
  a.state.cache_busy = true;
  // The record and the admission share one control, which is how a cancel by id reaches the
  // reader.
  a.storage_health_request = engine::RunningHealthRead{admission.request, admission.control};
  return admission;
}

std::expected<void, std::string> finish_storage_health_request(
    const StorageHealthAdmission& admission, AppStateInner& app,
    const kld::platform::SysfsRoots& roots) {
  // Tested first, so that a cancelled read reports the cancel even when the source has changed as
  // well.
  if (admission.control->is_stopped()) return refuse(HEALTH_REQUEST_CANCELLED_TEXT);
  const auto mapped = app.storage_disk_map.find(admission.source_id);
  const auto entry = app.sources.find(admission.source_id);
  // The order of the terms matters: each iterator is compared with `end()` before it is used, and
  // the drive number is looked up only when all the cheaper terms hold. The whole identity is
  // compared, not just the disk number, and a drive number that cannot be found equals no disk.
  const bool holds =
      app.storage_inventory_revision == admission.generation &&
      app.state.session == admission.session && !app.storage_inventory_busy &&
      app.state.cache_busy && app.storage_health_request &&
      app.storage_health_request->request == admission.request &&
      app.storage_health_request->control == admission.control &&
      mapped != app.storage_disk_map.end() && mapped->second == admission.identity &&
      entry != app.sources.end() && !is_registered_image(entry->second) &&
      engine::physical_drive_number(entry->second.spec, roots) == admission.identity.disk;
  if (!holds) return refuse(HEALTH_SOURCE_CHANGED_TEXT);
  return engine::check_operation_current(app.source_operation, admission.control);
}

bool release_storage_health_request(const StorageHealthAdmission& admission, AppStateInner& app) {
  // The null test is needed because an empty slot would equal an empty control, and `cache_busy`
  // would then be cleared for a read that never began.
  if (!admission.control || app.source_operation != admission.control) return false;
  app.source_operation.reset();
  if (app.storage_health_request && app.storage_health_request->control == admission.control)
    app.storage_health_request.reset();
  app.state.cache_busy = false;
  return true;
}

std::expected<bool, std::string> cancel_storage_health_request(std::string_view request,
                                                               const AppState& app) {
  if (!engine::valid_health_request_id(request)) return refuse(HEALTH_INVALID_REQUEST_TEXT);
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  // Nothing is given back here. The reader finds its control stopped and ends the read itself, by
  // release or by dropping the admission.
  auto stopped = engine::cancel_running_health_read(app->storage_health_request,
                                                    app->source_operation, request);
  if (!stopped) return refuse(stopped.error());
  return *stopped;
}

std::expected<engine::StorageHealthContext, std::string> resolve_storage_health_context(
    AppStateInner& app, std::string_view source_id, const std::optional<std::string>& revision,
    const kld::platform::SysfsRoots& roots) {
  auto entry = resolve_listed_source(app, source_id, revision);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const RegisteredSource& e = **entry;
  engine::StorageHealthContext c;
  c.source_id = std::string(source_id);
  c.inventory_revision = std::to_string(app.storage_inventory_revision);
  c.session = std::to_string(app.state.session);
  // Being a physical disk and being readable are separate facts: a listed disk that has no usable
  // identity in the map still gets a context, with `query_allowed` false and no disk number.
  c.physical_disk = !is_registered_image(e) && !e.spec.volume && physical_source_id(source_id);
  const engine::HealthDiskIdentity* identity =
      c.physical_disk ? matching_disk(app, source_id, e, roots) : nullptr;
  c.query_allowed = c.registration_available = identity != nullptr;
  if (identity) c.disk_number = identity->disk;
  // Filled for volumes, so that the dialog can lead from a volume to the disk beneath it.
  if (auto v = app.volume_disk_map.find(c.source_id); v != app.volume_disk_map.end())
    c.mapped_disk_source_id = v->second;
  c.live_enabled = true;
  // The evidence is judged against the state at this moment, so the same scan can be shown
  // differently once the session or the inventory has moved on.
  if (app.scan_read_evidence)
    c.risk = engine::view_scan_read_evidence(*app.scan_read_evidence, source_id, scan_facts(app),
                                             std::chrono::steady_clock::now());
  return c;
}

std::expected<engine::StorageHealthContext, std::string> storage_health_context_body(
    std::string_view source_id, const std::optional<std::string>& revision, const AppState& app,
    const kld::platform::SysfsRoots& roots) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  return resolve_storage_health_context(*app, source_id, revision, roots);
}

StorageInventoryRefresh::~StorageInventoryRefresh() {
  if (!app_) return;
  auto guard = lock_app(*app_);
  if (!guard) return;
  // The revision test protects a later listing. Say refresh 2 has committed but is still alive
  // when listing 3 begins: dropping refresh 2 finds revision 3 and leaves the new mark alone.
  // Dropped without a commit, it clears its own mark so that another listing can start.
  if (app_->storage_inventory_revision == revision_) app_->storage_inventory_busy = false;
}

std::expected<StorageInventoryRefresh, std::string> advance_storage_inventory(const AppState& app) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& a = *app;
  if (a.storage_inventory_busy || a.storage_health_request) return refuse(WAIT_FOR_HEALTH_TEXT);
  // Refused before the increment: wrapping round to 0 would make old revision texts valid again.
  if (a.storage_inventory_revision == std::numeric_limits<std::uint64_t>::max())
    return refuse(INVENTORY_EXHAUSTED_TEXT);
  ++a.storage_inventory_revision;
  a.storage_inventory_busy = true;
  // The maps are emptied at the start, not at the commit, so a listing that fails leaves no
  // identities from the previous one to admit a read.
  a.storage_disk_map.clear();
  a.volume_disk_map.clear();
  a.scan_read_evidence.reset();
  return StorageInventoryRefresh(app, a.storage_inventory_revision);
}

std::expected<void, std::string> commit_storage_inventory(
    AppStateInner& app, const StorageInventoryRefresh& refresh,
    std::unordered_map<std::string, engine::HealthDiskIdentity> disks,
    std::unordered_map<std::string, std::string> volumes) {
  // A refresh commits once at most. The first commit clears the mark, so a second with the same
  // refresh is refused, as is one whose revision has been passed.
  if (app.storage_inventory_revision != refresh.revision() || !app.storage_inventory_busy)
    return refuse(HEALTH_SOURCE_CHANGED_TEXT);
  app.storage_disk_map = std::move(disks);
  app.volume_disk_map = std::move(volumes);
  app.storage_inventory_busy = false;
  app.storage_inventory_committed = true;
  app.storage_inventory_committed_revision = refresh.revision();
  return {};
}

bool storage_listing_published(const AppStateInner& app) {
  // The flag tells a record that has had no commit from one whose two numbers merely happen to be
  // equal.
  return app.storage_inventory_committed &&
         app.storage_inventory_committed_revision == app.storage_inventory_revision;
}

void begin_storage_read_evidence(AppStateInner& app, const std::string& source_id,
                                 std::uint64_t session, const engine::ScanControlPtr& control) {
  engine::ScanStartFacts facts;
  facts.refresh_pending = app.storage_inventory_busy;
  facts.listing_published = storage_listing_published(app);
  facts.inventory_generation = app.storage_inventory_revision;
  facts.source_registered = app.sources.contains(source_id);
  // `emplace` discards the evidence of an earlier scan, so a new scan starts with none of its
  // counts.
  auto& slot = app.scan_read_evidence.emplace();
  engine::begin_scan_read_evidence(slot, source_id, app.storage_inventory_revision, session,
                                   control, facts);
}

void record_storage_read_evidence(AppStateInner& app, const engine::ScanControlPtr& control,
                                  bool ended_with_outcome) {
  // A listing that began during the scan has dropped the evidence, and there is nothing left to
  // complete.
  if (!app.scan_read_evidence) return;
  // Empty means unknown, which is not zero. A scan that ended without an outcome may still show
  // "0" in its state, and passing that on would claim that nothing was unreadable.
  std::optional<std::uint64_t> unreadable;
  if (ended_with_outcome) {
    if (auto v = engine::parse_revision_text(app.state.unreadable)) unreadable = *v;
  }
  engine::record_scan_read_evidence(*app.scan_read_evidence, control, unreadable, scan_facts(app),
                                    std::chrono::system_clock::now(),
                                    std::chrono::steady_clock::now());
}

}  // namespace kld::app
