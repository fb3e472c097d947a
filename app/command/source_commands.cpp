#include "app/command/source_commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/command/command_errors.h"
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
#include "engine/sources/split_inventory.h"

namespace kld::app {

namespace {

using engine::DiskReservation;
using engine::ScanControlPtr;
using engine::SourceSpec;
using kld::platform::DiskTopology;

CommandResult answer(engine::ReplyText text) {
  if (!text) return std::unexpected("JSON error: " + std::string(text.error().message()));
  return std::move(*text);
}

bool acquisition_running(const AppStateInner& app) {
  if (!app.acquisition_job) return false;
  const std::string& s = app.acquisition_job->status.state;
  return s == "paused" || s == "running" || s == "stopping" || s == "verifying";
}

bool is_mapped(const SourceSpec& spec) {
  return spec.mapped_acquisition != nullptr || spec.mapped_acquisition_digest.has_value();
}

// The claim of a source operation and, for the kinds that share it, a copy
// of the session's reservation.
struct Claim {
  OperationTicket ticket;
  std::optional<DiskReservation> lease;
};

std::expected<Claim, std::string> claim_operation(const AppState& app, bool raw) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  if (raw && acquisition_running(*app))
    return std::unexpected(std::string(WAIT_FOR_CURRENT_ACQUISITION));
  auto ticket = begin_source_operation(app, *app);
  if (!ticket) return std::unexpected(ticket.error());
  std::expected<Claim, std::string> claim(std::in_place, std::move(*ticket), std::nullopt);
  if (!raw) claim->lease = app->source_lease;
  return claim;
}

// The job's end under the lock: the operation finished, then registered.
template <class Register>
SourceResultRow finish_and_register(const AppState& app, const OperationTicket& ticket,
                                    SourceSpec spec, Register&& reg) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  if (auto finished = finish_source_operation(ticket, *app); !finished)
    return std::unexpected(finished.error());
  return reg(*app, std::move(spec));
}

template <class Fn>
auto plain_register(Fn fn) {
  return [fn](AppStateInner& app, SourceSpec spec) -> SourceResultRow {
    return fn(app, std::move(spec));
  };
}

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
  if (auto ok = go_on(control); !ok) return std::unexpected(ok.error());
  engine::DiskSet wanted = disks;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto reservation = engine::lock_physical_disk(wanted, held ? &*held : nullptr);
  if (!reservation) return std::unexpected(reservation.error().message());
  auto spec = prepare(std::move(backing), engine::ids_of_optional_set(*reservation), control);
  if (!spec) return std::unexpected(spec.error());
  if (auto ok = go_on(control); !ok) return std::unexpected(ok.error());
  return std::move(*spec);
}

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
  return [prepare](engine::ImageBacking b, const engine::DiskSet& reserved, const ScanControlPtr& c,
                   const DiskTopology& t) { return prepare(std::move(b), reserved, c, t); };
}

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
          auto r = engine::lock_physical_disk(disks, held);
          if (!r) return std::unexpected(r.error().message());
          return std::move(*r);
        },
        topology);
    if (!reservation) return std::unexpected(reservation.error());
    auto opened = engine::open_managed_acquisition_image(
        path, engine::ids_of_optional_set(*reservation), control, topology);
    if (!opened) return std::unexpected(opened.error());
    return engine::require_mapped_acquisition(*opened, topology);
  }();
  if (!spec) return std::unexpected(spec.error());
  return finish_and_register(app, claim->ticket, std::move(*spec), register_acquisition_source);
}

CommandResult registered_reply(SourceResultRow row) {
  if (!row) return std::unexpected(row.error());
  return answer(encode_registered_source(std::move(*row)));
}

CommandResult open_image_command(const CommandCall& call) {
  return registered_reply(open_image_path(call.args.text("path"), call.context->app));
}

template <DiskImageKind Kind>
CommandResult open_kind_command(const CommandCall& call) {
  return registered_reply(
      open_image_kind(Kind, call.args.text("path"), call.context->app, *call.context->topology));
}

CommandResult open_split_command(const CommandCall& call) {
  std::optional<std::uint64_t> expected;
  if (auto text = call.args.opt_text("expectedSize")) {
    expected = parse_expected_split_size(*text);
    if (!expected) return std::unexpected(std::string(INVALID_EXPECTED_SPLIT_SIZE));
  }
  const std::uint64_t count = call.args.number("count");
  return registered_reply(open_split_source(call.args.text("path"),
                                            static_cast<std::uint16_t>(count), expected,
                                            call.context->app, *call.context->topology));
}

CommandResult open_disk_image_command(const CommandCall& call) {
  const std::string& path = call.args.text("path");
  const AppState& app = call.context->app;
  auto kind = check_disk_image_type(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == DiskImageKind::Split) {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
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

}  // namespace

std::optional<std::uint64_t> parse_expected_split_size(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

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
    case DiskImageKind::Split:
      break;
  }
  return std::unexpected(std::string("Split RAW requires an expected segment count of 2\u2013999"));
}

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

SourceResultRow register_acquisition_source(AppStateInner& app, SourceSpec spec) {
  std::size_t mapped = 0;
  for (const auto& [id, entry] : app.sources) {
    if (!is_mapped(entry.spec)) continue;
    if (engine::same_source(entry.spec, spec)) return entry.row;
    ++mapped;
  }
  if (mapped >= MAX_MAPPED_SOURCES) return std::unexpected(std::string(MAPPED_SOURCE_LIMIT));
  if (app.source_id_counter == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(SOURCE_ID_EXHAUSTED));
  const std::string id = "acquisition-image-" + std::to_string(++app.source_id_counter);
  engine::Source row = image_source_row(spec, id, "Mapped acquisition");
  app.sources.insert_or_assign(id, RegisteredSource{row, std::move(spec)});
  return row;
}

void wire_source_commands(Dispatcher& dispatcher) {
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
