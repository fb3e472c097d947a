#include "app/shell/source_ticket.h"

namespace kld::app {

namespace {

void raise(const CancelFlag& flag) {
  if (flag) flag->store(true, std::memory_order_release);
}

// Takes a flagged job out of its member and raises its flag.
void stop_and_drop(std::optional<FlaggedJob>& job) {
  if (!job) return;
  raise(job->flag);
  job.reset();
}

void invalidate_stored_reconstruction(AppStateInner& app) {
  if (!app.stored_reconstruction) return;
  // Readers that copied the result see it no longer holds.
  if (app.stored_reconstruction->invalidated)
    app.stored_reconstruction->invalidated->store(true, std::memory_order_release);
  app.stored_reconstruction.reset();
}

std::uint64_t row_count(const AppStateInner& app) {
  if (app.live_candidate_count != 0) return app.live_candidate_count;
  return app.store ? app.store->size() : 0;
}

}  // namespace

OperationTicket::~OperationTicket() {
  if (!app_ || !control_) return;
  auto guard = app_->mutex.lock();
  if (guard.poisoned()) return;
  end_source_operation(control_, *app_);
}

void end_source_operation(const engine::ScanControlPtr& control, AppStateInner& app) {
  if (!control || app.source_operation != control) return;
  app.source_operation.reset();
  app.state.cache_busy = false;
}

std::expected<OperationTicket, std::string> begin_source_operation(const AppState& handle,
                                                                   AppStateInner& app) {
  if (app_busy(app))
    return std::unexpected(std::string("Wait for the current operation to finish"));
  auto control = engine::new_source_operation(app.source_operation);
  if (!control) return std::unexpected(control.error());
  stop_and_drop(app.pending_scan_job);
  if (app.running_job) raise(app.running_job->flag);
  app.cached_source_reader.reset();
  cancel_job_slot(app);
  app.partition_report.reset();
  app.state.cache_busy = true;
  return OperationTicket(handle, std::move(*control), app.state.session);
}

std::expected<void, std::string> finish_source_operation(const OperationTicket& ticket,
                                                         AppStateInner& app) {
  if (app.state.session != ticket.session())
    return std::unexpected(std::string("Scan session changed"));
  if (auto current = engine::check_operation_current(app.source_operation, ticket.control());
      !current)
    return current;
  app.source_operation.reset();
  app.state.cache_busy = false;
  return {};
}

std::expected<SessionSnapshot, std::string> session_snapshot(const AppStateInner& app,
                                                             std::uint64_t session) {
  if (session != app.state.session) return std::unexpected(std::string("Scan session changed"));
  return SessionSnapshot{app.state.session, app.state.candidate_revision, row_count(app)};
}

std::expected<SessionSnapshot, std::string> settled_session_snapshot(const AppStateInner& app,
                                                                     std::uint64_t session) {
  if (session != app.state.session) return std::unexpected(std::string("Scan session changed"));
  if (app.scan_control || app.candidate_work || app.state.cache_busy || app.source_operation)
    return std::unexpected(std::string("Candidate queries require a settled session"));
  return session_snapshot(app, session);
}

std::expected<kld::store::QueryStamp, std::string> check_paged_selection_stamp(
    const AppStateInner& app, const kld::store::QueryStamp& stamp) {
  auto snapshot = settled_session_snapshot(app, stamp.session);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (app.source_identity_unavailable || app.live_candidate_count != 0)
    return std::unexpected(std::string("Source identity unavailable"));
  if (!(*snapshot == stamp)) return std::unexpected(std::string("Stale paged selection"));
  return stamp;
}

void release_session_work(AppStateInner& app) {
  app.opened_source.reset();
  app.ext_review.reset();
  stop_and_drop(app.pending_scan_job);
  if (app.running_job) raise(app.running_job->flag);
  clear_thumbnail_cache(app.thumbnail_cache);
  app.last_thumbnail_end.reset();
  if (app.thumbnail_request) {
    raise(app.thumbnail_request->stop);
    app.thumbnail_request.reset();
  }
  app.scan_read_evidence.reset();
  cancel_job_slot(app);
}

void cancel_job_slot(AppStateInner& app) {
  invalidate_stored_reconstruction(app);
  if (app.reconstruction_run) raise(app.reconstruction_run->flag);
}

engine::ScanControlPtr new_scan_control() { return engine::ScanControl::create(); }

}  // namespace kld::app
