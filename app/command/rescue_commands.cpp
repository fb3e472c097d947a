#include "app/command/rescue_commands.h"

#include <charconv>
#include <limits>
#include <utility>

#include "app/command/command_errors.h"
#include "app/command/given_path.h"
#include "app/command/source_commands.h"
#include "app/payloads/scan_replies.h"
#include "app/shell/acquisition_start.h"
#include "app/shell/display_path.h"
#include "app/shell/lost_partition_report.h"
#include "app/shell/source_registry.h"
#include "app/shell/source_ticket.h"
#include "engine/cache/cache_format.h"
#include "engine/json/json_value.h"
#include "engine/output/acquisition_preflight.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/lost_partition_search.h"
#include "engine/sources/source_guard.h"
#include "engine/sources/virtual_partition_source.h"

namespace kld::app {

namespace {

using engine::ScanControlPtr;
using engine::SourceSpec;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

CommandResult reply_of(const engine::ReplyText& text) {
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return *text;
}

// A plain RAW image file: an image, no volume, and neither an image
// descriptor nor a managed acquisition (whose file is read through its map).
bool single_file_raw(const SourceSpec& spec) {
  return spec.image && !spec.volume && !engine::has_image_descriptor(spec) &&
         !spec.mapped_acquisition;
}

// A step that failed because the user stopped it says so: a stop breaks
// blocked reads, which would otherwise read as an I/O error of the image.
std::unexpected<std::string> stopped_or(const ScanControlPtr& control, std::string error) {
  if (control->is_stopped()) return refuse(SOURCE_VERIFICATION_CANCELLED);
  return std::unexpected(std::move(error));
}

std::optional<zephrin::block::BlockGeometry> search_geometry(std::uint64_t sector) {
  zephrin::block::BlockGeometry g;
  if (sector == 512) {
    g.logical_sector_size = 512;
    return g;
  }
  if (sector == 4096) {
    g.logical_sector_size = 4096;
    g.physical_sector_size = 4096;
    g.alignment = 4096;
    return g;
  }
  return std::nullopt;
}

// Only the source-operation claim and the report leave the locked sections;
// both take or free other locks when they go, so every body keeps them in
// members declared before its lock guards and drops them after.
struct Claim {
  std::optional<OperationTicket> ticket;
  const ScanControlPtr& control() const { return ticket->control(); }
};

std::expected<void, std::string> take_claim(const AppState& app, AppStateInner& inner,
                                            Claim& claim) {
  auto begun = begin_source_operation(app, inner);
  if (!begun) return std::unexpected(begun.error());
  claim.ticket.emplace(std::move(*begun));
  return {};
}

std::expected<void, std::string> finish_claim(const AppState& app, const Claim& claim) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  return finish_source_operation(*claim.ticket, *app);
}

CommandResult find_lost_partitions(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  const auto depth = engine::parse_search_depth(call.args.text("depth"));
  if (!depth) return refuse(INVALID_PARTITION_SEARCH_DEPTH);
  const auto start = parse_partition_byte_offset(call.args.text("start"));
  if (!start) return std::unexpected(start.error());
  std::optional<std::uint64_t> end;
  if (const auto end_text = call.args.opt_text("end")) {
    auto parsed = parse_partition_byte_offset(*end_text);
    if (!parsed) return std::unexpected(parsed.error());
    end = *parsed;
  }
  const std::uint64_t sector = call.args.number("sector");

  Claim claim;
  std::optional<RegisteredSource> source;
  std::optional<engine::DiskReservation> lease;
  std::uint64_t ticket = 0;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    const auto found = app.sources.find(call.args.text("sourceId"));
    source = clone_listed_source(found == app.sources.end() ? nullptr : &found->second);
    if (!source) return refuse(SOURCE_NO_LONGER_AVAILABLE);
    if (!single_file_raw(source->spec)) return refuse(LOST_PARTITIONS_NEED_RAW_IMAGE);
    if (app.partition_ticket_counter == std::numeric_limits<std::uint64_t>::max())
      return refuse(PARTITION_DISCOVERY_ID_EXHAUSTED);
    // Drops the kept report, and with it the reservation of its disks.
    if (auto c = take_claim(ctx.app, app, claim); !c) return std::unexpected(c.error());
    ticket = ++app.partition_ticket_counter;
    lease = app.source_lease;
  }

  // The search, without the lock.
  const ScanControlPtr& control = claim.control();
  if (auto c = engine::check_not_cancelled(*control); !c) return std::unexpected(c.error());
  if (!single_file_raw(source->spec)) return refuse(LOST_PARTITIONS_NEED_RAW_IMAGE);
  const auto geometry = search_geometry(sector);
  if (!geometry) return refuse(UNSUPPORTED_SECTOR_GEOMETRY);
  auto reservation = engine::verify_source_under_control(source->spec, lease ? &*lease : nullptr,
                                                         control, *ctx.topology);
  if (!reservation) return stopped_or(control, reservation.error());
  // The report's image carries the disks it was reserved on: selecting a
  // candidate later asks for exactly those, and an image registered by its
  // file alone has none recorded yet.
  auto bound =
      engine::bind_source_disks(std::move(source->spec), engine::ids_of_optional_set(*reservation));
  if (!bound) return std::unexpected(bound.error().message());
  const SourceSpec& spec = *bound;
  engine::PartitionSearchRequest request;
  request.end = end;
  request.start = *start;
  request.read_budget = SEARCH_READ_LIMIT;
  request.max_candidates = SEARCH_CANDIDATE_LIMIT;
  request.max_hits = SEARCH_HIT_LIMIT;
  request.time_limit = SEARCH_TIME_LIMIT;
  request.depth = *depth;
  auto outcome = engine::search_lost_partitions(
      spec, *geometry, engine::ids_of_optional_set(*reservation), request, control, *ctx.topology);
  if (!outcome) return stopped_or(control, outcome.error());
  // A stop that ended the search early keeps nothing.
  if (auto c = engine::check_not_cancelled(*control); !c) return std::unexpected(c.error());
  const engine::JsonValue report = lost_partition_report_json(outcome->report, ticket);
  auto reply = reply_of(engine::encode_reply([&](engine::JsonOut& o) { write_json(o, report); }));
  if (!reply) return reply;

  std::optional<StoredPartitionReport> replaced;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    if (auto f = finish_source_operation(*claim.ticket, app); !f) return std::unexpected(f.error());
    replaced = std::exchange(app.partition_report,
                             StoredPartitionReport{ticket, app.state.session, std::move(*outcome),
                                                   std::move(*reservation)});
  }
  return reply;
}

CommandResult select_lost_partition(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  // Declared before the guards: both go only once the lock is released.
  std::optional<StoredPartitionReport> report;
  Claim claim;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    auto& stored = app.partition_report;
    if (!stored || std::to_string(stored->ticket) != call.args.text("ticket") ||
        stored->session != app.state.session)
      return refuse(PARTITION_REPORT_CHANGED);
    // Refused while busy, the report stays for a later try.
    if (app_busy(app)) return refuse(WAIT_FOR_CURRENT_OPERATION);
    // From here on the report is used up, whatever the selection answers.
    report = std::exchange(stored, std::nullopt);
    if (auto c = take_claim(ctx.app, app, claim); !c) return std::unexpected(c.error());
  }

  const std::uint64_t index = call.args.number("index");
  auto spec = engine::select_lost_partition_candidate(
      report->report, static_cast<std::size_t>(index), call.args.flag("acknowledgeConflict"),
      call.args.flag("includeLive"), engine::ids_of_optional_set(report->reservation),
      claim.control(), *ctx.topology);
  if (!spec) return stopped_or(claim.control(), spec.error());

  engine::Source row;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    if (auto f = finish_source_operation(*claim.ticket, app); !f) return std::unexpected(f.error());
    auto registered = register_virtual_partition_source(app, std::move(*spec));
    if (!registered) return std::unexpected(registered.error());
    row = std::move(*registered);
  }
  return reply_of(encode_registered_source(std::move(row)));
}

CommandResult check_acquisition_destination(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  const std::string& path = call.args.text("path");
  if (auto c = check_command_path(path); !c) return std::unexpected(c.error());
  Claim claim;
  std::optional<RegisteredSource> source;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    const auto found = app.sources.find(call.args.text("sourceId"));
    source = clone_listed_source(found == app.sources.end() ? nullptr : &found->second);
    if (!source) return refuse(SOURCE_NO_LONGER_AVAILABLE);
    if (auto c = take_claim(ctx.app, app, claim); !c) return std::unexpected(c.error());
  }
  // Only disk numbers are compared here: nothing is reserved.
  auto check = engine::check_acquisition_destination_disk(
      source->spec, path, call.args.flag("resume"), claim.control(), *ctx.topology);
  if (!check) return stopped_or(claim.control(), check.error());
  if (auto f = finish_claim(ctx.app, claim); !f) return std::unexpected(f.error());
  const std::string free_bytes = std::to_string(check->free_bytes);
  const std::string map = to_display_path(path + ".kldmap");
  return reply_of(engine::encode_reply([&](engine::JsonOut& o) {
    engine::ObjectWriter w(o);
    w.member("free").string(free_bytes);
    w.member("map").string(map);
    return w.end();
  }));
}

CommandResult start_acquisition(const CommandCall& call, const RescueHooks& hooks) {
  const CommandContext& ctx = *call.context;
  // Refused in the reply, not later in the job's status.
  if (auto c = check_command_path(call.args.text("path")); !c) return std::unexpected(c.error());
  AcquisitionLaunch launch;
  launch.env.topology = ctx.topology;
  if (hooks.acquisition_env) hooks.acquisition_env(launch.env);
  auto ticket = start_acquisition_run(
      ctx.app,
      AcquisitionRunRequest{call.args.text("sourceId"), call.args.text("path"),
                            call.args.flag("resume"), call.args.flag("retry")},
      std::move(launch));
  if (!ticket) return std::unexpected(ticket.error());
  return reply_of(engine::encode_reply([&](engine::JsonOut& o) { o.string(*ticket); }));
}

bool active_job_state(std::string_view state) {
  return state == "running" || state == "stopping" || state == "verifying" || state == "paused";
}

CommandResult control_acquisition(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  const std::string& action = call.args.text("action");
  auto guard = lock_app(*ctx.app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& app = *ctx.app;
  auto& job = app.acquisition_job;
  if (!job || job->status.ticket != call.args.text("ticket"))
    return refuse(ACQUISITION_JOB_CHANGED);
  std::string& state = job->status.state;
  if (!active_job_state(state)) return refuse(ACQUISITION_NO_LONGER_RUNNING);
  // The very control of the running operation, not one that looks the same.
  if (!job->control || job->control != app.source_operation) return refuse(ACQUISITION_JOB_CHANGED);
  engine::ScanControl& control = *job->control;
  // Pause and resume move the control only from the state they expect, so a
  // stop that came first is never undone.
  if (action == "stop") {
    control.request_stop();
    state = "stopping";
  } else if (action == "pause" && state == "running" && control.pause()) {
    state = "paused";
  } else if (action == "resume" && state == "paused" && control.resume()) {
    state = "running";
  } else {
    return refuse(INVALID_ACQUISITION_CONTROL);
  }
  return "null";
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_partition_byte_offset(std::string_view text) {
  const auto invalid = [] { return refuse(INVALID_PARTITION_BYTE_OFFSET); };
  if (text.empty() || text == "+" || text == "-") return invalid();
  const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return invalid();
    value = value * 10 + d;
  }
  // Written back it must be the very text: this refuses a sign and leading
  // zeros.
  if (std::to_string(value) != text) return invalid();
  return value;
}

void wire_rescue_commands(Dispatcher& dispatcher, RescueHooks hooks) {
  dispatcher.wire("find_lost_partitions", find_lost_partitions);
  dispatcher.wire("select_lost_partition", select_lost_partition);
  dispatcher.wire("check_acquisition_destination", check_acquisition_destination);
  dispatcher.wire("start_acquisition", [hooks = std::move(hooks)](const CommandCall& call) {
    return start_acquisition(call, hooks);
  });
  dispatcher.wire("control_acquisition", control_acquisition);
}

}  // namespace kld::app
