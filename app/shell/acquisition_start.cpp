#include "app/shell/acquisition_start.h"

#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "app/shell/source_ticket.h"
#include "app/shell/worker_threads.h"
#include "engine/cache/cache_format.h"
#include "engine/output/acquisition_preflight.h"

namespace kld::app {

namespace {

using engine::JsonValue;

// What the worker's status reports need: the record to fill and the claim
// and reservations it holds until the run ends.
struct WorkerHold {
  AppState app;
  std::string ticket;
  engine::ScanControlPtr control;
  std::optional<OperationTicket> operation;
  std::optional<engine::DiskReservation> lease;
};

bool is_end_state(std::string_view state) { return state != "running"; }

void write_status(AcquisitionStatus& job, const engine::AcquisitionStatus& report) {
  if (report.progress) job.progress = acquisition_progress_json(*report.progress);
  if (!is_end_state(report.state)) {
    // Only the first report moves the job on; a pause or a stop set since stays.
    if (job.state == "verifying") job.state = "running";
    return;
  }
  job.state = report.state;
  job.error = report.error;
  if (report.outcome) job.stop = std::string(engine::acquisition_outcome_word(*report.outcome));
}

void publish_status(WorkerHold& hold, const engine::AcquisitionStatus& report) {
  const bool end = is_end_state(report.state);
  {
    auto guard = lock_app(*hold.app);
    if (!guard) return;
    AppStateInner& app = *hold.app;
    if (app.acquisition_job && app.acquisition_job->status.ticket == hold.ticket)
      write_status(app.acquisition_job->status, report);
    if (end) {
      if (app.source_operation == hold.control) app.state.source_verifying = false;
      end_source_operation(hold.control, app);
    }
  }
  // The claim takes the lock when it goes: dropped only after the guard.
  if (end) {
    hold.operation.reset();
    hold.lease.reset();
  }
}

}  // namespace

JsonValue acquisition_progress_json(const engine::AcquisitionProgress& p) {
  auto text = [](std::uint64_t v) { return JsonValue(std::to_string(v)); };
  return JsonValue(JsonValue::Object{
      {"attempts", text(p.attempts)},
      {"bad", text(p.bad)},
      {"checkpoints", text(p.checkpoints)},
      {"elapsed_ms", text(p.elapsed_ms)},
      {"pending", text(p.pending)},
      {"phase", JsonValue(p.phase)},
      {"read_bytes", text(p.read_bytes)},
      {"read_errors", text(p.read_errors)},
      {"rescued", text(p.rescued)},
      {"total", text(p.total)},
      {"untried", text(p.untried)},
  });
}

std::expected<void, std::string> launch_acquisition_worker(engine::AcquisitionRequest request,
                                                           engine::ScanControlPtr control,
                                                           engine::AcquisitionEnvironment env,
                                                           engine::AcquisitionStatusSink sink) {
  // The worker's count ends with its status sink, which its thread owns.
  auto counted = [sink = std::move(sink), token = std::make_shared<WorkerToken>()](
                     const engine::AcquisitionStatus& status) {
    if (sink) sink(status);
  };
  try {
    engine::start_acquisition_worker(std::move(request), std::move(control), std::move(env),
                                     std::move(counted))
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return {};
}

std::expected<std::string, std::string> start_acquisition_run(const AppState& app,
                                                              const AcquisitionRunRequest& request,
                                                              AcquisitionLaunch launch) {
  std::shared_ptr<WorkerHold> hold;
  engine::AcquisitionRequest run;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& inner = *app;
    const auto found = inner.sources.find(request.source_id);
    if (found == inner.sources.end())
      return std::unexpected(std::string("Source is no longer available"));
    run.source = found->second.spec;
    if (engine::has_image_descriptor(run.source) || run.source.mapped_acquisition)
      return std::unexpected(std::string(engine::UNSUPPORTED_SOURCE_TEXT));
    if (inner.acquisition_ticket_counter == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(std::string(ACQUISITION_ID_EXHAUSTED));
    auto claim = begin_source_operation(app, inner);
    if (!claim) return std::unexpected(claim.error());
    const std::string ticket = std::to_string(++inner.acquisition_ticket_counter);
    engine::AcquisitionProgress zero;
    zero.phase.clear();
    inner.acquisition_job =
        AcquisitionJob{AcquisitionStatus{ticket, request.path, "verifying", std::nullopt, "",
                                         acquisition_progress_json(zero)},
                       claim->control()};
    hold = std::make_shared<WorkerHold>(
        WorkerHold{app, ticket, claim->control(), std::nullopt, inner.source_lease});
    // Moved, not dropped: dropping a claim takes the lock.
    hold->operation.emplace(std::move(*claim));
    run.destination = request.path;
    run.resume = request.resume;
    run.retry = request.retry;
    // A source the session already holds (it was just scanned) is imaged
    // under that hold.
    run.session_lease = inner.source_lease;
  }
  const std::string ticket = hold->ticket;
  const engine::ScanControlPtr control = hold->control;
  auto sink = [hold = std::move(hold)](const engine::AcquisitionStatus& report) {
    publish_status(*hold, report);
  };
  // On failure the launcher has dropped the sink and with it the claim; the
  // slot is freed here as well, should a launcher have kept a copy.
  auto started = launch.launcher(std::move(run), control, std::move(launch.env), std::move(sink));
  if (started) return ticket;
  control->finish();
  if (auto guard = lock_app(*app); guard) {
    auto& job = app->acquisition_job;
    if (job && job->status.ticket == ticket) {
      job->status.state = "failed";
      job->status.error = started.error();
    }
    end_source_operation(control, *app);
  }
  return std::unexpected(std::string(ACQUISITION_START_FAILED));
}

}  // namespace kld::app
