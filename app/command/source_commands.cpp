/*
 * Opens disk images and lists the machine's drives and volumes, registering both in the shared app
 * state. Opening claims the source operation under the lock, reads and prepares the image without
 * it, then locks again to finish the operation and register the result. Listing has the same
 * shape, with an inventory revision as its claim: a result whose revision is no longer current is
 * thrown away. After a listing is committed, volumes are matched to physical disks, and a doubtful
 * match is left out rather than guessed. The command handlers unpack arguments, call these steps
 * and encode the reply.
 */
#include "app/command/source_commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/command/command_errors.h"
#include "app/command/given_path.h"
#include "app/payloads/scan_replies.h"
#include "app/shell/source_ticket.h"
#include "engine/output/acquisition_image.h"
#include "engine/output_paths/output_disk.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/image_session.h"
#include "engine/sources/mapped_acquisition.h"
#include "engine/sources/prepare_source.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/sources/source_rows.h"
#include "engine/sources/split_inventory.h"
#include "engine/storage/inventory_query.h"

namespace kld::app {

namespace {

using engine::DiskReservation;
using engine::ScanControlPtr;
using engine::SourceSpec;
using kld::platform::DiskTopology;

// An encoding failure becomes an ordinary command error with the "JSON error: " prefix.
CommandResult answer(engine::ReplyText text) {
  if (!text) return std::unexpected("JSON error: " + std::string(text.error().message()));
  return std::move(*text);
}

// Paused and stopping jobs still count as running. A state string not named here counts as
// finished, so a new live state must be added or raw opens will stop waiting for it.
bool acquisition_running(const AppStateInner& app) {
  if (!app.acquisition_job) return false;
  const std::string& s = app.acquisition_job->status.state;
  return s == "paused" || s == "running" || s == "stopping" || s == "verifying";
}

// Either mark is enough: a spec that carries just the digest still counts towards the limit in
// register_acquisition_source and is kept out of the volume matching.
bool is_mapped(const SourceSpec& spec) {
  return spec.mapped_acquisition != nullptr || spec.mapped_acquisition_digest.has_value();
}

// The claim of a source operation and, for the kinds that share it, a copy
// of the session's reservation.
struct Claim {
  OperationTicket ticket;
  std::optional<DiskReservation> lease;
};

// Checks and claim happen under one hold of the lock, which is released on return so the slow work
// runs unlocked. With raw set, a running acquisition refuses the claim and no lease is copied.
// That refusal comes before begin_source_operation, so there is nothing to undo.
std::expected<Claim, std::string> claim_operation(const AppState& app, bool raw) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  if (raw && acquisition_running(*app))
    return std::unexpected(std::string(WAIT_FOR_CURRENT_ACQUISITION));
  auto ticket = begin_source_operation(app, *app);
  if (!ticket) return std::unexpected(ticket.error());
  std::expected<Claim, std::string> claim(std::in_place, std::move(*ticket), std::nullopt);
  // Copied while the lock is held, because the caller uses it later without the lock. It stays
  // empty when the session has no reservation.
  if (!raw) claim->lease = app->source_lease;
  return claim;
}

// The job's end under the lock: the operation finished, then registered.
template <class Register>
SourceResultRow finish_and_register(const AppState& app, const OperationTicket& ticket,
                                    SourceSpec spec, Register&& reg) {
  // Finishing and registering share one hold of the lock, so no other holder can see the operation
  // finished while its source is still missing. If finishing fails, the spec is dropped and
  // nothing is registered.
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  if (auto finished = finish_source_operation(ticket, *app); !finished)
    return std::unexpected(finished.error());
  return reg(*app, std::move(spec));
}

template <class Fn>
auto plain_register(Fn fn) {
  // Gives a register function the fixed SourceResultRow return type that finish_and_register hands
  // on. register_acquisition_source has that shape already and is passed bare.
  return [fn](AppStateInner& app, SourceSpec spec) -> SourceResultRow {
    return fn(app, std::move(spec));
  };
}

// Whatever error the check gives, the caller sees the one fixed cancellation message.
std::expected<void, std::string> go_on(const ScanControlPtr& control) {
  if (auto ok = engine::check_not_cancelled(*control); !ok)
    return std::unexpected(std::string(SOURCE_VERIFICATION_CANCELLED));
  return {};
}

// Reserves the backing's disks (sharing the session's), builds the SourceSpec
// and lets the reservation go again: the registered source holds none.
template <class Backing, class Prepare>
std::expected<SourceSpec, std::string> reserve_and_prepare(
    Backing backing, const engine::DiskSet& disks, const std::optional<DiskReservation>& held,
    const ScanControlPtr& control, Prepare&& prepare) {
  // Checked before disks are reserved and again after preparing, so a cancel that arrives during
  // the work is noticed before the source is registered.
  if (auto ok = go_on(control); !ok) return std::unexpected(ok.error());
  engine::DiskSet wanted = disks;
  // std::unique drops equal neighbours only, so the sort must come first: b, a, b becomes a, b and
  // no disk is requested twice.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto reservation = engine::reserve_source_disks(wanted, held ? &*held : nullptr);
  if (!reservation) return std::unexpected(reservation.error().message());
  // The preparer gets the ids taken from the reservation itself, not the wanted list. The
  // reservation is a local, so it stays held until prepare has returned.
  auto spec = prepare(std::move(backing), engine::ids_of_optional_set(*reservation), control);
  if (!spec) return std::unexpected(spec.error());
  if (auto ok = go_on(control); !ok) return std::unexpected(ok.error());
  return std::move(*spec);
}

// The shared path for image kinds with a backing: claim, open, reserve the disks the backing
// reports, prepare, register. The inner lambda gathers the failures of the middle steps into one
// result, so registration is reached with a complete spec or not at all.
template <class Open, class Prepare, class Register>
SourceResultRow open_backed_image(const std::string& path, const AppState& app,
                                  const DiskTopology& topology, Open&& open, Prepare&& prepare,
                                  Register&& reg) {
  auto claim = claim_operation(app, false);
  if (!claim) return std::unexpected(claim.error());
  const ScanControlPtr control = claim->ticket.control();
  auto spec = [&]() -> std::expected<SourceSpec, std::string> {
    if (auto ok = go_on(control); !ok) return std::unexpected(ok.error());
    auto backing = open(path, control, topology);
    if (!backing) return std::unexpected(backing.error());
    // Copied out first because the backing is moved away in the call below; a reference into it
    // would be read after the move.
    const engine::DiskSet disks = backing->stamp.disks;
    return reserve_and_prepare(
        std::move(*backing), disks, claim->lease, control,
        [&](engine::ImageBacking b, const engine::DiskSet& reserved, const ScanControlPtr& c) {
          return prepare(std::move(b), reserved, c, topology);
        });
  }();
  if (!spec) return std::unexpected(spec.error());
  return finish_and_register(app, claim->ticket, std::move(*spec), reg);
}

template <class Prepare>
auto prepare_with(Prepare prepare) {
  // Only the backing is moved on. The other three are const references, so the std::move that the
  // callers' lambdas apply to them cannot empty them.
  return [prepare](engine::ImageBacking b, const engine::DiskSet& reserved, const ScanControlPtr& c,
                   const DiskTopology& t) { return prepare(std::move(b), reserved, c, t); };
}

// Here the order is reversed compared with open_backed_image: the disk is found from the path and
// reserved first, and the image is opened while that reservation is held. The reservation lives in
// the inner lambda, so it ends before the source is registered.
SourceResultRow open_acquisition_source(const std::string& path, const AppState& app,
                                        const DiskTopology& topology) {
  auto claim = claim_operation(app, false);
  if (!claim) return std::unexpected(claim.error());
  const ScanControlPtr control = claim->ticket.control();
  auto spec = [&]() -> std::expected<SourceSpec, std::string> {
    const DiskReservation* held = claim->lease ? &*claim->lease : nullptr;
    auto reservation = engine::output_folder_disk(
        path,
        [held](const engine::DiskSet& disks) -> std::expected<DiskReservation, std::string> {
          // held is null when the session has no lease; otherwise the session's reservation is
          // passed along so it can be shared.
          auto r = engine::lock_physical_disk(disks, held);
          if (!r) return std::unexpected(r.error().message());
          return std::move(*r);
        },
        topology);
    if (!reservation) return std::unexpected(reservation.error());
    // An image in memory lies on no disk: as a source it has none to prove.
    if (reservation->holds().empty())
      return std::unexpected(engine::ReservationError::identity_unavailable().message());
    auto opened = engine::open_managed_acquisition_image(
        path, engine::ids_of_optional_set(*reservation), control, topology);
    if (!opened) return std::unexpected(opened.error());
    // An image that opens is still not enough: the spec must also pass as a mapped acquisition
    // before it can be registered.
    return engine::require_mapped_acquisition(*opened, topology);
  }();
  if (!spec) return std::unexpected(spec.error());
  return finish_and_register(app, claim->ticket, std::move(*spec), register_acquisition_source);
}

// Two failures can surface here: the open itself, passed through unchanged, and the encoding of a
// row that was registered successfully.
CommandResult registered_reply(SourceResultRow row) {
  if (!row) return std::unexpected(row.error());
  return answer(encode_registered_source(std::move(*row)));
}

// The path is checked before anything is claimed, so a bad path never occupies the source
// operation.
CommandResult open_image_command(const CommandCall& call) {
  const std::string& path = call.args.text("path");
  if (auto c = check_command_path(path); !c) return std::unexpected(c.error());
  return registered_reply(open_image_path(path, call.context->app));
}

// The kind is a template argument so that every instantiation is a plain function the dispatcher
// can be given by name.
template <DiskImageKind Kind>
CommandResult open_kind_command(const CommandCall& call) {
  const std::string& path = call.args.text("path");
  if (auto c = check_command_path(path); !c) return std::unexpected(c.error());
  return registered_reply(open_image_kind(Kind, path, call.context->app, *call.context->topology));
}

CommandResult open_split_command(const CommandCall& call) {
  const std::string& path = call.args.text("path");
  if (auto c = check_command_path(path); !c) return std::unexpected(c.error());
  // An absent expectedSize leaves this empty and the opener gets no size. A size that is given but
  // does not parse is an error, never treated as absent.
  std::optional<std::uint64_t> expected;
  if (auto text = call.args.opt_text("expectedSize")) {
    expected = parse_expected_split_size(*text);
    if (!expected) return std::unexpected(std::string(INVALID_EXPECTED_SPLIT_SIZE));
  }
  const std::uint64_t count = call.args.number("count");
  return registered_reply(open_split_source(path, static_cast<std::uint16_t>(count), expected,
                                            call.context->app, *call.context->topology));
}

// Finds the type first, then takes the matching open path. A split image cannot be opened from its
// path alone, so the reply carries the path back and asks for the missing details; nothing is
// claimed or registered in that case.
CommandResult open_disk_image_command(const CommandCall& call) {
  const std::string& path = call.args.text("path");
  if (auto c = check_command_path(path); !c) return std::unexpected(c.error());
  const AppState& app = call.context->app;
  auto kind = check_disk_image_type(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == DiskImageKind::Split) {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    // No ticket is begun on this branch, so the busy conditions are tested by hand. Any one of
    // them refuses, and the user is not asked for split details while another operation is
    // running.
    if (app->source_operation || app->scan_control || app->candidate_reads != 0 ||
        app->candidate_work || app->state.cache_busy)
      return std::unexpected(std::string(WAIT_FOR_CURRENT_OPERATION));
    return answer(encode_disk_image_reply(SplitRequired{path}));
  }
  SourceResultRow row = *kind == DiskImageKind::Raw
                            ? open_image_path(path, app)
                            : open_image_kind(*kind, path, app, *call.context->topology);
  if (!row) return std::unexpected(row.error());
  return answer(encode_disk_image_reply(std::move(*row)));
}

// Folds A to Z only and compares other bytes exactly, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when the spec reads through a container, a split set or a virtual partition.
// volume_maps_to_disk uses it to rule such sources out.
bool has_descriptor(const SourceSpec& s) {
  return s.virtual_partition || s.split || s.vhd || s.vhdx || s.vmdk || s.ewf;
}

// The storage block of a row no inventory speaks of.
engine::SourceStorageInfo no_storage_details(const std::string& revision) {
  engine::SourceStorageInfo info;
  info.health_revision = revision;
  return info;
}

// Every failure of the query reads as the empty inventory.
std::optional<engine::Inventory> inventory_or_none(engine::Inventory inventory) {
  if (inventory.empty()) return std::nullopt;
  return inventory;
}

CommandResult list_sources_command(const CommandCall& call) {
  // A copy, so replacing the inventory reader below leaves the shared system services untouched.
  SourceListServices services =
      call.context->sources ? *call.context->sources : system_source_list_services();
  if (call.context->inventory_document)
    services.inventory = [read = call.context->inventory_document] {
      engine::InventoryQuery query;
      query.reader = read;
      return inventory_or_none(engine::query_storage_inventory(query));
    };
  auto items = list_sources_body(call.context->app, services);
  if (!items) return std::unexpected(items.error());
  std::vector<engine::Source> machine;
  std::vector<engine::Source> images;
  // Holds pointers into items, which must stay unchanged until the reply is encoded. Moving
  // machine and images into the encoder is fine, since those are copies of the rows.
  std::unordered_map<std::string, const engine::SourceStorageInfo*> storage;
  for (const SourceListItem& item : *items) {
    (item.row.image ? images : machine).push_back(item.row);
    storage.emplace(item.row.id, &item.storage);
  }
  return answer(encode_source_list(std::move(machine), std::move(images),
                                   [&](ObjectWriter& w, const engine::Source& row) -> ReplyStatus {
                                     // Rows reach this callback without their storage block, so it
                                     // is looked up by id. A row without an entry is written
                                     // without these members.
                                     const auto it = storage.find(row.id);
                                     if (it != storage.end())
                                       engine::encode_source_storage_info_members(w.out(),
                                                                                  *it->second);
                                     return w.status();
                                   }));
}

}  // namespace

// Accepts plain decimal digits only, so "", "+5" and " 5" give none. The limit of 20 characters is
// the length of 18446744073709551615, the largest 64-bit value; leading zeros count towards it.
std::optional<std::uint64_t> parse_expected_split_size(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
    // gives a bound of 1844674407370955161 and passes, reaching the maximum exactly; digit 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The simplest open: no topology, reservation or cancellation checks. In exchange the claim is
// made as raw, which refuses while an acquisition is running.
SourceResultRow open_image_path(const std::string& path, const AppState& app) {
  auto claim = claim_operation(app, true);
  if (!claim) return std::unexpected(claim.error());
  // A managed acquisition image is refused here: it is read through its map
  // only, never as plain bytes.
  auto spec = engine::open_raw_image_file(path);
  if (!spec) return std::unexpected(spec.error());
  return finish_and_register(app, claim->ticket, std::move(*spec),
                             plain_register(register_disk_image_source));
}

// Pairs each kind with its opener, preparer and register function; the claim, locking and
// reservation are the same for the four backed kinds.
SourceResultRow open_image_kind(DiskImageKind kind, const std::string& path, const AppState& app,
                                const DiskTopology& topology) {
  switch (kind) {
    case DiskImageKind::Raw:
      return open_image_path(path, app);
    case DiskImageKind::Ewf:
      return open_backed_image(
          path, app, topology,
          [](const std::string& p, const ScanControlPtr& c, const DiskTopology& t) {
            return engine::open_ewf_backing_file(p, c, t);
          },
          prepare_with([](auto&&... a) { return engine::prepare_ewf_source(std::move(a)...); }),
          plain_register(register_image_source));
    case DiskImageKind::Vhd:
      return open_backed_image(
          path, app, topology,
          [](const std::string& p, const ScanControlPtr& c, const DiskTopology& t) {
            return engine::open_vhd_backing_file(p, c, t);
          },
          prepare_with([](auto&&... a) { return engine::prepare_vhd_source(std::move(a)...); }),
          plain_register(register_vhd_source));
    case DiskImageKind::Vhdx:
      return open_backed_image(
          path, app, topology,
          [](const std::string& p, const ScanControlPtr& c, const DiskTopology& t) {
            return engine::open_vhdx_backing_file(p, c, t);
          },
          prepare_with([](auto&&... a) { return engine::prepare_vhdx_source(std::move(a)...); }),
          plain_register(register_vhdx_source));
    case DiskImageKind::Vmdk:
      return open_backed_image(
          path, app, topology,
          [](const std::string& p, const ScanControlPtr& c, const DiskTopology& t) {
            return engine::open_vmdk_backing_file(p, c, t);
          },
          prepare_with([](auto&&... a) { return engine::prepare_vmdk_source(std::move(a)...); }),
          plain_register(register_vmdk_source));
    case DiskImageKind::Acquisition:
      return open_acquisition_source(path, app, topology);
    // A split set needs a segment count that this signature cannot carry, so it falls through to
    // the error; open_split_source is the way in.
    case DiskImageKind::Split:
      break;
  }
  return std::unexpected(std::string("Split RAW requires an expected segment count of 2\u2013999"));
}

// Follows the steps of open_backed_image but cannot use it: the opener also needs the count and
// expected size, and the set keeps its disks directly instead of in a stamp.
SourceResultRow open_split_source(const std::string& path, std::uint16_t count,
                                  std::optional<std::uint64_t> expected_size, const AppState& app,
                                  const DiskTopology& topology) {
  auto claim = claim_operation(app, false);
  if (!claim) return std::unexpected(claim.error());
  const ScanControlPtr control = claim->ticket.control();
  auto spec = [&]() -> std::expected<SourceSpec, std::string> {
    // The opener makes the continue check itself before anything else.
    auto set = engine::open_split_segments(path, count, expected_size, control, topology);
    if (!set) return std::unexpected(set.error());
    const engine::DiskSet disks = set->disks;
    return reserve_and_prepare(
        std::move(*set), disks, claim->lease, control,
        [&](engine::SplitSegmentSet s, const engine::DiskSet& reserved, const ScanControlPtr& c) {
          return engine::prepare_split_source(std::move(s), reserved, c, topology);
        });
  }();
  if (!spec) return std::unexpected(spec.error());
  return finish_and_register(app, claim->ticket, std::move(*spec),
                             plain_register(register_split_source));
}

// Must run with the app lock held, as finish_and_register does. One pass both looks for the same
// source and counts the mapped ones. A source already present returns its existing row, even when
// the limit is reached, and uses up no id.
SourceResultRow register_acquisition_source(AppStateInner& app, SourceSpec spec) {
  std::size_t mapped = 0;
  for (const auto& [id, entry] : app.sources) {
    if (!is_mapped(entry.spec)) continue;
    if (engine::same_source(entry.spec, spec)) return entry.row;
    ++mapped;
  }
  if (mapped >= MAX_MAPPED_SOURCES) return std::unexpected(std::string(MAPPED_SOURCE_LIMIT));
  // Tested before the increment, because a wrapped counter would hand out old ids again and
  // insert_or_assign would overwrite their sources. With the counter at 4 the new id is
  // "acquisition-image-5".
  if (app.source_id_counter == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(SOURCE_ID_EXHAUSTED));
  const std::string id = "acquisition-image-" + std::to_string(++app.source_id_counter);
  // Built from the spec before the spec is moved into the map.
  engine::Source row = image_source_row(spec, id, "Mapped acquisition");
  app.sources.insert_or_assign(id, RegisteredSource{row, std::move(spec)});
  return row;
}

// The table is built once, on first use, but its functions read the system afresh at every call,
// so a listing never gets cached devices from here.
const SourceListServices& system_source_list_services() {
  static const SourceListServices services{
      [] { return list_volume_sources(); },
      [] { return zephrin::device::LinuxDeviceProvider().list_physical_drives(); },
      [] { return kld::platform::list_whole_disks(kld::platform::SysfsRoots{}); },
      [] { return inventory_or_none(engine::query_storage_inventory()); }};
  return services;
}

// Works in three stages: start a refresh and keep its revision, read volumes, drives and inventory
// without the lock, then commit under the lock if that revision is still current. The result holds
// machine rows first and opened images last.
std::expected<std::vector<SourceListItem>, std::string> list_sources_body(
    const AppState& app, const SourceListServices& services) {
  auto refresh = advance_storage_inventory(app);
  if (!refresh) return std::unexpected(refresh.error());

  // Everything is read without the lock.
  std::vector<std::pair<engine::Source, SourceSpec>> listed;
  for (VolumeSource& v : services.volumes())
    listed.emplace_back(std::move(v.row), std::move(v.spec));
  std::vector<std::pair<std::string, engine::HealthDiskIdentity>> identities;
  const auto drives = services.drives();
  for (engine::PhysicalDiskRow& d : engine::physical_disk_source_rows(drives)) {
    // A drive without a storage identity is still listed, but it cannot enter the identity map, so
    // no volume will be matched to it.
    if (d.storage_identity) identities.emplace_back(d.row.id, *d.storage_identity);
    listed.emplace_back(std::move(d.row), std::move(d.spec));
  }
  const std::string revision = std::to_string(refresh->revision());
  const std::optional<engine::Inventory> inventory = services.inventory();
  const std::vector<kld::platform::WholeDisk> whole_disks = services.whole_disks();
  std::vector<SourceListItem> items;
  items.reserve(listed.size());
  // Rows are copied here, not moved, because listed is needed again when the sources are
  // registered below.
  for (const auto& [row, spec] : listed) {
    engine::SourceStorageInfo info = no_storage_details(revision);
    if (inventory) {
      info = engine::build_source_storage_info(
          *inventory,
          engine::StorageSourceRow{row.id, spec.path, row.image, row.filesystem, spec.volume});
      // The built block replaces the prepared one whole, so the revision has to be stamped again.
      info.health_revision = revision;
    }
    items.push_back({row, std::move(info)});
  }

  std::vector<engine::Source> images;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    // A newer refresh, or one already closed, makes this result stale. It returns before any field
    // is changed, so the state left by the other refresh stays intact.
    if (!app->storage_inventory_busy || app->storage_inventory_revision != refresh->revision())
      return std::unexpected(std::string(STORAGE_SOURCE_CHANGED));
    app->storage_disk_map = build_disk_identity_map(identities);
    app->storage_inventory_busy = false;
    app->storage_inventory_committed = true;
    app->storage_inventory_committed_revision = refresh->revision();
    // Drops machine sources from the previous listing, so a device that was removed disappears.
    // Opened images are not part of a listing and stay.
    std::erase_if(app->sources, [](const auto& entry) { return !entry.second.row.image; });
    for (auto& [row, spec] : listed) {
      // The id is copied before the row that owns it is moved into the map.
      const std::string id = row.id;
      app->sources.insert_or_assign(id, RegisteredSource{std::move(row), std::move(spec)});
    }
    // Has to follow the two updates above, since it reads both the new sources and the new disk
    // map. Without an inventory it gets an empty one, finds no partitions and maps nothing.
    app->volume_disk_map = map_volumes_to_disks(
        app->sources, app->storage_disk_map, inventory.value_or(engine::Inventory{}), whole_disks);
    for (const auto& [id, entry] : app->sources)
      if (entry.row.image) images.push_back(entry.row);
    // The source map has no stable order, so the rows are sorted to keep the reply steady.
    engine::sort_source_rows_by_name(images);
  }
  // No longer needs the lock, as images holds copies. These rows get the revision but no storage
  // details.
  for (engine::Source& row : images)
    items.push_back({std::move(row), no_storage_details(revision)});
  return items;
}

// Strips any run of either brace from both ends, without requiring a pair. The result points into
// the caller's text and must not outlive it.
std::string_view trim_braces(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  return text;
}

bool is_basic_data_partition_type(std::string_view text) {
  const std::string_view guid = trim_braces(text);
  // 36 is the length of a GUID with its hyphens, so the 38-character form in braces also passes
  // once trimmed. Letter case does not matter.
  return guid.size() == 36 && ascii_iequal(guid, "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
}

// Keeps an identity only if its id, disk number and serial hash are all its own. On a clash both
// sides are left out, not just the later one: if two drives claim disk 1, neither is entered, and
// order cannot decide which wins.
std::unordered_map<std::string, engine::HealthDiskIdentity> build_disk_identity_map(
    const std::vector<std::pair<std::string, engine::HealthDiskIdentity>>& identities) {
  std::unordered_map<std::string, engine::HealthDiskIdentity> out;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const auto& [id, identity] = identities[i];
    bool clash = false;
    for (std::size_t j = 0; j < identities.size() && !clash; ++j) {
      if (j == i) continue;
      const auto& [other_id, other] = identities[j];
      clash = other_id == id || other.disk == identity.disk ||
              other.serial_uniqueness_hash == identity.serial_uniqueness_hash;
    }
    if (!clash) out.emplace(id, identity);
  }
  return out;
}

// True when exactly one inventory disk has this serial. Serials are compared trimmed and without
// regard to ASCII case, so disks with "ab12" and "AB12" count as two and give false; no match at
// all gives false as well.
bool serial_unique_in_inventory(const engine::HealthDiskIdentity& identity,
                                const std::vector<engine::InventoryDisk>& disks,
                                std::string_view serial) {
  // The serial must first be accepted for this identity; otherwise a unique serial could vouch for
  // the wrong disk.
  if (!engine::hash_disk_serial(identity, serial)) return false;
  const std::string_view wanted = engine::trim_white_space(serial);
  bool matched = false;
  for (const engine::InventoryDisk& disk : disks) {
    if (!disk.serial_number) continue;
    if (!ascii_iequal(engine::trim_white_space(*disk.serial_number), wanted)) continue;
    if (matched) return false;
    matched = true;
  }
  return matched;
}

// Every numbered step must hold, and a missing field counts as a failure. For example, id
// "volume-sda1" with path "/dev/sda1" needs an inventory partition with kernel name "sda1" whose
// disk number equals the identity's disk.
bool volume_maps_to_disk(const engine::Source& row, const SourceSpec& spec,
                         const engine::HealthDiskIdentity& identity,
                         const engine::Inventory& inventory) {
  // 1. A listed volume, nothing else.
  if (has_descriptor(spec) || is_mapped(spec) || spec.image || row.image || !spec.volume)
    return false;
  // 2. and 3. "volume-{kname}" over "/dev/{kname}".
  constexpr std::string_view PREFIX = "volume-";
  if (!row.id.starts_with(PREFIX)) return false;
  const std::string kname = row.id.substr(PREFIX.size());
  // A slash would let the id describe a deeper path than a single kernel name under /dev.
  if (kname.empty() || kname.find('/') != std::string::npos) return false;
  if (spec.path != "/dev/" + kname) return false;
  // 4. Its partition in the inventory lies on the identity's disk.
  const engine::InventoryPartition* partition = nullptr;
  // The first entry with this kernel name and a disk number decides; entries without a number are
  // passed over.
  for (const auto& p : inventory.partitions)
    if (p.kernel_name && *p.kernel_name == kname && p.disk_number) {
      partition = &p;
      break;
    }
  if (!partition || *partition->disk_number != identity.disk) return false;
  // 5. A data partition of a GPT or MBR disk that has a serial.
  const engine::InventoryDisk* disk = nullptr;
  for (const auto& d : inventory.disks)
    if (d.number && *d.number == identity.disk) {
      disk = &d;
      break;
    }
  if (!disk || !disk->partition_style || !disk->serial_number) return false;
  const std::string& style = *disk->partition_style;
  static constexpr std::uint32_t DATA_MBR_TYPES[] = {0x01, 0x04, 0x06, 0x07,
                                                     0x0B, 0x0C, 0x0E, 0x83};
  bool data = false;
  // The style text must match exactly, and any style other than these two leaves data false. Each
  // style reads its own type field, so a GPT partition is never judged by an MBR type.
  if (style == "GPT") {
    data = partition->gpt_type && is_basic_data_partition_type(*partition->gpt_type);
  } else if (style == "MBR") {
    data = partition->mbr_type &&
           std::ranges::find(DATA_MBR_TYPES, *partition->mbr_type) != std::end(DATA_MBR_TYPES);
  }
  if (!data) return false;
  // 6. The serial names this disk and no other.
  return serial_unique_in_inventory(identity, inventory.disks, *disk->serial_number);
}

// Tries every volume against every known disk identity and keeps the pair only when a single disk
// passes. None or two leaves the volume out of the map, so a reader must treat a missing entry as
// "disk unknown".
std::unordered_map<std::string, std::string> map_volumes_to_disks(
    const std::unordered_map<std::string, RegisteredSource>& sources,
    const std::unordered_map<std::string, engine::HealthDiskIdentity>& identities,
    const engine::Inventory& inventory, const std::vector<kld::platform::WholeDisk>& disks) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [volume_id, volume] : sources) {
    if (!volume.spec.volume || volume.row.image) continue;
    const std::string* found = nullptr;
    std::size_t passed = 0;
    for (const auto& [physical_id, identity] : identities) {
      // The identity's drive must still be a registered machine source.
      const auto it = sources.find(physical_id);
      if (it == sources.end() || it->second.row.image) continue;
      // The disk number is worked out again from the drive's spec and the current whole disks, and
      // must agree with the identity before the volume is compared.
      const auto number = engine::spec_physical_disk_number(it->second.spec, disks);
      if (!number || *number != identity.disk) continue;
      if (!volume_maps_to_disk(volume.row, volume.spec, identity, inventory)) continue;
      // Points at a key of identities, which is not changed during the loops; the text is copied
      // when the pair is stored.
      found = &physical_id;
      ++passed;
    }
    if (passed == 1) out.emplace(volume_id, *found);
  }
  return out;
}

// The names are what callers send, so renaming one breaks them. open_disk_image detects the type
// itself, while the other open commands fix the kind by their name.
void wire_source_commands(Dispatcher& dispatcher) {
  dispatcher.wire("list_sources", list_sources_command);
  dispatcher.wire("open_disk_image", open_disk_image_command);
  dispatcher.wire("open_image", open_image_command);
  dispatcher.wire("open_ewf_image", open_kind_command<DiskImageKind::Ewf>);
  dispatcher.wire("open_vhd_image", open_kind_command<DiskImageKind::Vhd>);
  dispatcher.wire("open_vhdx_image", open_kind_command<DiskImageKind::Vhdx>);
  dispatcher.wire("open_vmdk_image", open_kind_command<DiskImageKind::Vmdk>);
  dispatcher.wire("open_split_image", open_split_command);
  dispatcher.wire("open_acquisition_image", open_kind_command<DiskImageKind::Acquisition>);
}

}  // namespace kld::app
