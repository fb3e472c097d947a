#include "app/command/recovery_commands.h"

#include <utility>

#include "app/command/command_errors.h"
#include "app/command/given_path.h"
#include "app/payloads/argument_records.h"
#include "app/payloads/recovery_replies.h"
#include "app/shell/completion_notify.h"
#include "app/shell/file_conflict.h"
#include "app/shell/source_ticket.h"
#include "engine/output/derived_output.h"
#include "engine/output/destination_fences.h"
#include "engine/output/mapped_source.h"
#include "engine/output/raw_probe_client.h"
#include "engine/output_paths/output_aliasing.h"
#include "engine/output_paths/output_disk.h"
#include "engine/sources/session_verify.h"
#include "engine/store/content_gates.h"
#include "engine/store/recovery_selection.h"
#include "platform/file_status.h"

namespace kld::app {

namespace {

using engine::ExistingFilePolicy;
using engine::RecoverySummary;
using kld::store::CandidateEntry;
using SharedRow = std::shared_ptr<const CandidateEntry>;

bool valid_mode(std::string_view mode) {
  return mode == "original" || mode == "jpeg" || mode == "both";
}

void add_message(RecoverySummary& s, std::string message) {
  if (s.messages.size() < engine::MAX_SUMMARY_MESSAGES) s.messages.push_back(std::move(message));
}

engine::RecoveryContext recovery_context(const CandidateEntry& row,
                                         const kld::platform::DiskTopology& topology) {
  engine::RecoveryContext context;
  context.source = output_source_of(row.spec, topology);
  context.gate.verify_session_source = context.source.verify_session_source;
  context.gate.acquisition_map = engine::acquisition_map_view;
  return context;
}

// The clearing of the batch marks on every way out of a recovery body.
class BatchMarks {
 public:
  explicit BatchMarks(AppState app) : app_(std::move(app)) {}
  BatchMarks(const BatchMarks&) = delete;
  BatchMarks& operator=(const BatchMarks&) = delete;
  ~BatchMarks() {
    auto guard = app_->mutex.lock();
    if (guard.poisoned()) return;
    app_->candidate_work = false;
    app_->state.recovering = false;
    app_->state.recovery_progress.reset();
  }

 private:
  AppState app_;
};

const engine::DiskReservation* held_lease(const AppStateInner& app, bool wanted) {
  return wanted && app.source_lease ? &*app.source_lease : nullptr;
}

// What an admitted recovery hands to its batch.
struct Admitted {
  std::vector<SharedRow> rows;
  engine::DiskReservation reservation;
};

CommandResult recover_files(const CommandCall& call, const RecoveryServicesFor& make) {
  const CommandArgs& a = call.args;
  const CommandContext& ctx = *call.context;
  std::optional<store::QueryStamp> stamp;
  std::optional<store::SelectionToken> token;
  if (const auto* r = a.record<store::QueryStamp>("selectionStamp")) stamp = *r;
  if (const auto* r = a.record<store::SelectionToken>("selectionToken")) token = *r;
  const std::uint64_t session = a.number("session");
  const base::TextList& ids = a.text_list("ids");
  const std::string& destination = a.text("destination");
  if (auto c = check_command_path(destination); !c) return std::unexpected(c.error());
  const bool preserve = a.flag("preserve");
  const bool allow_same_disk = a.flag("allowSameDisk");
  const auto request = a.opt_text("request");
  const auto count = a.opt_number("selectionCount");

  auto policy = engine::parse_existing_file_policy(a.opt_text("policy").value_or("smart"));
  if (!policy) return std::unexpected(policy.error());
  const std::string mode = a.opt_text("mode").value_or("original");
  if (!valid_mode(mode)) return std::unexpected(std::string(INVALID_RECOVERY_MODE));
  const RecoveryServices services = make(ctx);

  Admitted admitted;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    if (session != app.state.session) return std::unexpected(std::string("Scan session changed"));
    if (app.source_identity_unavailable || app_busy(app))
      return std::unexpected(std::string(RECOVERY_BUSY));
    const store::ResultStore& store = *app.store;
    bool plain = false;
    if (token) {
      if (!ids.empty() || static_cast<int>(*policy) > 2 || stamp || allow_same_disk)
        return std::unexpected(std::string(INVALID_PAGED_RECOVERY));
      auto snapshot = settled_session_snapshot(app, session);
      if (!snapshot) return std::unexpected(snapshot.error());
      if (!app.selection.selection) return std::unexpected(std::string(STALE_PAGED_SELECTION));
      if (!count) return std::unexpected(std::string(MISSING_SELECTION_COUNT));
      auto rows = store::recovery_selection_from_paged(store, *app.selection.selection, *snapshot,
                                                       *token, *count);
      if (!rows) return std::unexpected(rows.error().message());
      admitted.rows = store::clone_selected_candidates(std::move(*rows));
    } else if (stamp) {
      if (allow_same_disk) return std::unexpected(std::string(PAGED_RECOVERY_NEEDS_SEPARATE_DISK));
      if (mode != "original" || *policy != ExistingFilePolicy::Smart)
        return std::unexpected(std::string(PAGED_RECOVERY_NEEDS_ORIGINAL_MODE));
      auto snapshot = settled_session_snapshot(app, session);
      if (!snapshot) return std::unexpected(snapshot.error());
      auto rows = store::resolve_recovery_selection(store, *stamp, *snapshot, ids);
      if (!rows) return std::unexpected(rows.error().message());
      admitted.rows = store::clone_selected_candidates(std::move(*rows));
    } else {
      plain = true;
      // More ids than a session can hold candidates were never sent by a
      // caller that saw them.
      if (ids.size() > MAX_RECOVERY_IDS)
        return std::unexpected(
            store::StoreError(store::StoreError::Kind::StaleRecoverySelection).message());
      admitted.rows = store::collect_recovery_candidates(store.resolve_candidate_ids(ids));
    }
    auto reservation = services.reserve_output(
        destination, held_lease(app, plain && allow_same_disk), held_lease(app, true));
    if (!reservation) return std::unexpected(reservation.error());
    if (admitted.rows.empty()) return std::unexpected(std::string(NO_READABLE_FILES_SELECTED));
    admitted.reservation = std::move(*reservation);
    app.candidate_work = true;
    app.state.recovering = true;
    app.state.recovery_progress.reset();
    if (request)
      app.state.recovery_progress =
          engine::RecoveryProgress{*request, 0, static_cast<std::uint64_t>(admitted.rows.size())};
  }

  RecoverySummary summary;
  {
    BatchMarks marks(ctx.app);
    RecoveryProgressReporter progress(request, session, ctx.app, services.now);
    engine::AskExistingFile ask;
    if (ctx.host) ask = ask_existing_file(*ctx.host);
    summary = check_recovery_request(admitted.rows, destination, preserve, allow_same_disk, mode,
                                     *policy, ask, progress, services);
  }
  if (ctx.notifications && ctx.display)
    notify_recovery_summary(*ctx.notifications, *ctx.display, summary);
  auto text = encode_recovery_summary(summary);
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return std::move(*text);
}

CommandResult recover_salvaged(const CommandCall& call, const RecoveryServicesFor& make) {
  const CommandArgs& a = call.args;
  const CommandContext& ctx = *call.context;
  if (auto c = check_command_path(a.text("destination")); !c) return std::unexpected(c.error());
  auto policy = engine::parse_existing_file_policy(a.opt_text("policy").value_or("smart"));
  if (!policy) return std::unexpected(policy.error());
  const std::string& id = a.text("id");
  const std::string& destination = a.text("destination");
  const bool preserve = a.flag("preserve");
  const bool allow_same_disk = a.flag("allowSameDisk");
  const RecoveryServices services = make(ctx);

  SharedRow row;
  engine::DiskReservation reservation;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    if (a.number("session") != app.state.session)
      return std::unexpected(std::string("Scan session changed"));
    if (app.source_identity_unavailable || app_busy(app))
      return std::unexpected(std::string(SALVAGE_BUSY));
    auto reserved = services.reserve_output(destination, held_lease(app, allow_same_disk),
                                            held_lease(app, true));
    if (!reserved) return std::unexpected(reserved.error());
    const store::ResultStore& store = *app.store;
    for (std::size_t n = 0; n < store.size(); ++n) {
      const CandidateEntry& e = store[n];
      if (e.row.id == id && e.row.recoverable && !e.directory) {
        row = store.shared(n);
        break;
      }
    }
    if (!row) return std::unexpected(std::string(CANDIDATE_NOT_AVAILABLE));
    reservation = std::move(*reserved);
    app.candidate_work = true;
    app.state.recovering = true;
  }
  std::expected<std::string, std::string> message;
  {
    BatchMarks marks(ctx.app);
    engine::AskExistingFile ask;
    if (ctx.host) ask = ask_existing_file(*ctx.host);
    message = services.salvaged(*row, destination, preserve, allow_same_disk, *policy, ask);
  }
  if (!message) return std::unexpected(message.error());
  if (ctx.notifications && ctx.display) notify_recovery_finished(*ctx.notifications, *ctx.display);
  auto text = engine::encode_reply([&](engine::JsonOut& o) { o.string(*message); });
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return std::move(*text);
}

CommandResult check_destination(const CommandCall& call, const RecoveryServicesFor& make) {
  const CommandContext& ctx = *call.context;
  if (auto c = check_command_path(call.args.text("destination")); !c)
    return std::unexpected(c.error());
  std::shared_ptr<const engine::SourceSpec> spec;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    if (call.args.number("session") != app.state.session)
      return std::unexpected(std::string("Scan session changed"));
    if (!app.store || app.store->size() == 0) return std::unexpected(std::string(NO_CANDIDATES));
    spec = (*app.store)[0].spec;
  }
  const RecoveryServices services = make(ctx);
  auto canonical = services.canonical(call.args.text("destination"));
  if (!canonical) return std::unexpected(canonical.error());
  if (!spec) return std::unexpected(std::string("Output aliasing cannot be checked"));
  auto shared = services.destination_on_source(*spec, *canonical);
  if (!shared) return std::unexpected(shared.error());
  return std::string(*shared ? "true" : "false");
}

}  // namespace

engine::OutputSource output_source_of(std::shared_ptr<const engine::SourceSpec> spec,
                                      const kld::platform::DiskTopology& topology) {
  engine::OutputSource source;
  source.spec = std::move(spec);
  source.check_output_aliasing = engine::check_output_aliasing;
  source.verify_session_source = engine::session_source_check(topology);
  source.topology = &topology;
  return source;
}

std::expected<engine::DiskReservation, std::string> reserve_output_folder(
    const std::string& folder, const engine::DiskReservation* held,
    const kld::platform::DiskTopology& topology, const engine::DiskReservation* source,
    std::string_view overlap) {
  auto disks = engine::output_folder_disk_set(folder, topology);
  if (!disks) return std::unexpected(disks.error().message());
  if (disks->empty()) {
    // A folder in memory lies on no disk: the folder itself is held, so that
    // two programs never write into it at once.
    auto r = engine::lock_memory_folder(folder);
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }
  if (source != nullptr) {
    for (const std::uint32_t d : *disks)
      if (source->holds_disk(d) && (held == nullptr || !held->holds_disk(d)))
        return std::unexpected(std::string(overlap));
  }
  auto r = engine::lock_physical_disk(*disks, held);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

namespace {

bool existing_folder(const std::string& path) {
  auto st = kld::platform::status_of_path(path, /*follow=*/true);
  return st && st->kind == kld::platform::FileKind::Directory;
}

}  // namespace

RecoveryServices system_recovery_services(const kld::platform::DiskTopology& topology) {
  const auto* topo = &topology;
  RecoveryServices s;
  s.original = [topo](const CandidateEntry& row, const std::string& dest, bool preserve, bool allow,
                      ExistingFilePolicy policy, const engine::AskExistingFile& ask) {
    return engine::write_recovered_file(row, dest, preserve, allow, policy, ask,
                                        recovery_context(row, *topo));
  };
  s.embedded_jpeg = [topo](const CandidateEntry& row, const std::string& dest, bool preserve,
                           bool allow, ExistingFilePolicy policy,
                           const engine::AskExistingFile& ask) {
    return engine::write_embedded_jpeg(row, dest, preserve, allow, policy, ask,
                                       recovery_context(row, *topo));
  };
  s.salvaged = [topo](const CandidateEntry& row, const std::string& dest, bool preserve, bool allow,
                      ExistingFilePolicy policy, const engine::AskExistingFile& ask) {
    auto canonical = engine::resolved_path(dest);
    if (!canonical)
      return std::expected<std::string, std::string>(std::unexpected(canonical.error()));
    return engine::write_salvaged_image(row, *canonical, preserve, allow, policy, ask,
                                        recovery_context(row, *topo));
  };
  s.directory = [topo](const CandidateEntry& row, const std::string& dest, bool preserve,
                       bool allow) -> std::expected<std::string, std::string> {
    const engine::RecoveryContext context = recovery_context(row, *topo);
    if (auto ok = store::check_directory_recreation(row, context.gate); !ok)
      return std::unexpected(ok.error().message());
    if (auto ok = engine::require_destination_allowed(context.source, dest, allow); !ok)
      return std::unexpected(ok.error());
    return engine::prepare_output_directory(row, dest, preserve, allow, context.source);
  };
  // A destination that is no folder gets the destination check's own text,
  // not the system's word for a missing path.
  s.canonical = [](const std::string& path) -> std::expected<std::string, std::string> {
    if (!existing_folder(path)) return std::unexpected(std::string(SELECT_EXISTING_DESTINATION));
    return engine::resolved_path(path);
  };
  s.destination_full = [](const std::string& folder) { return engine::destination_full(folder); };
  s.destination_on_source = [topo](const engine::SourceSpec& spec, const std::string& folder) {
    return engine::check_destination_disk(
        output_source_of(std::make_shared<const engine::SourceSpec>(spec), *topo), folder);
  };
  s.reserve_output = [topo](const std::string& folder, const engine::DiskReservation* held,
                            const engine::DiskReservation* source)
      -> std::expected<engine::DiskReservation, std::string> {
    // Nothing is admitted for a folder that is not there.
    if (!existing_folder(folder)) return std::unexpected(std::string(SELECT_EXISTING_DESTINATION));
    return reserve_output_folder(folder, held, *topo, source);
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  return s;
}

RecoveryProgressReporter::RecoveryProgressReporter(
    std::optional<std::string> request, std::uint64_t session, AppState app,
    std::function<std::chrono::steady_clock::time_point()> now)
    : request_(std::move(request)), session_(session), app_(std::move(app)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  last_ = now_();
}

void RecoveryProgressReporter::report(std::uint64_t processed, std::uint64_t total) {
  if (!request_) return;
  const auto at = now_();
  if (processed < total && at - last_ < RECOVERY_PROGRESS_INTERVAL) return;
  auto guard = app_->mutex.lock();
  if (guard.poisoned()) return;
  auto& progress = app_->state.recovery_progress;
  if (app_->state.session != session_ || !progress || progress->request != *request_) return;
  progress->processed = processed;
  progress->total = total;
  last_ = at;
}

RecoverySummary check_recovery_request(const std::vector<SharedRow>& rows,
                                       const std::string& destination, bool preserve,
                                       bool allow_same_disk, std::string_view mode,
                                       ExistingFilePolicy policy,
                                       const engine::AskExistingFile& ask,
                                       RecoveryProgressReporter& progress,
                                       const RecoveryServices& services) {
  RecoverySummary s;
  const std::uint64_t n = rows.size();
  progress.report(0, n);
  if (!valid_mode(mode)) {
    s.failed = n;
    s.messages.emplace_back(INVALID_RECOVERY_MODE);
    return s;
  }
  auto canonical = services.canonical(destination);
  if (!canonical) {
    s.failed = n;
    s.messages.push_back(canonical.error());
    return s;
  }
  const std::string& dest = *canonical;
  for (std::uint64_t i = 0; i < n; ++i) {
    const CandidateEntry& row = *rows[i];
    // Once the destination is full every later item would leave only an
    // empty partial: they are left, and counted as not recovered.
    if (s.not_attempted > 0 || (services.destination_full && services.destination_full(dest))) {
      s.not_attempted += 1;
      s.failed += 1;
    } else if (kld::store::is_journal_only(row.row)) {
      s.failed += 1;
      add_message(s, engine::JOURNAL_ONLY_RECOVERY);
    } else if (row.directory) {
      if (mode == "jpeg") {
        s.skipped += 1;
      } else if (auto made = services.directory(row, dest, preserve, allow_same_disk); made) {
        s.directories += 1;
        add_message(s, "Directory recreated: " + *made);
      } else {
        s.failed += 1;
        add_message(s, row.row.name + ": " + made.error());
      }
    } else {
      const bool raw = engine::is_raw_extension(row.row.name);
      if (raw && mode != "original") {
        auto jpeg = services.embedded_jpeg(row, dest, preserve, allow_same_disk, policy, ask);
        if (jpeg) {
          engine::tally_raw_decode_status(s, *jpeg, true);
        } else {
          s.jpeg_failed += 1;
          add_message(s, row.row.name + ": JPEG extraction: " + jpeg.error());
        }
      }
      if (mode == "jpeg" && !raw) {
        s.skipped += 1;
      } else if (mode != "jpeg") {
        auto outcome = services.original(row, dest, preserve, allow_same_disk, policy, ask);
        if (outcome) {
          engine::tally_raw_decode_status(s, *outcome, false);
        } else {
          s.failed += 1;
          add_message(s, row.row.name + ": " + outcome.error());
        }
      }
    }
    progress.report(i + 1, n);
  }
  if (s.not_attempted > 0) add_message(s, engine::not_attempted_message(s.not_attempted));
  return s;
}

void wire_recovery_commands(Dispatcher& dispatcher, RecoveryServicesFor services) {
  if (!services)
    services = [](const CommandContext& ctx) {
      return system_recovery_services(ctx.topology ? *ctx.topology
                                                   : kld::platform::system_disk_topology());
    };
  dispatcher.wire("recover_files",
                  [services](const CommandCall& call) { return recover_files(call, services); });
  dispatcher.wire("recover_salvaged",
                  [services](const CommandCall& call) { return recover_salvaged(call, services); });
  dispatcher.wire("check_destination", [services](const CommandCall& call) {
    return check_destination(call, services);
  });
}

}  // namespace kld::app
