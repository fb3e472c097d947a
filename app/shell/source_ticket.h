// One source operation at a time: a claim of the record's source-operation
// slot is held by a move-only ticket. The operation commits its result with
// finish_source_operation under the lock; dropping the ticket (always outside
// the lock: it takes the lock itself) frees a slot that still holds its claim.
// Also the two session snapshots paged queries are checked against, and the
// release of a session's pending work.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/shell/app_state.h"
#include "engine/store/result_store.h"

namespace kld::app {

class OperationTicket {
 public:
  OperationTicket(OperationTicket&& other) noexcept = default;
  OperationTicket& operator=(OperationTicket&&) = delete;
  OperationTicket(const OperationTicket&) = delete;
  OperationTicket& operator=(const OperationTicket&) = delete;
  // Takes the lock: never drop a ticket while holding it.
  ~OperationTicket();

  const engine::ScanControlPtr& control() const { return control_; }
  std::uint64_t session() const { return session_; }

 private:
  friend std::expected<OperationTicket, std::string> begin_source_operation(const AppState&,
                                                                            AppStateInner&);
  OperationTicket(AppState app, engine::ScanControlPtr control, std::uint64_t session)
      : app_(std::move(app)), control_(std::move(control)), session_(session) {}
  AppState app_;
  engine::ScanControlPtr control_;
  std::uint64_t session_ = 0;
};

// Under the lock. Busy: "Wait for the current operation to finish"; the slot
// taken: "Source verification is already running". A claim stops the pending
// scan job, cancels the running job and the reconstruction run, drops the
// cached source reader, the stored reconstruction and the partition report,
// and marks the cache busy.
std::expected<OperationTicket, std::string> begin_source_operation(const AppState& handle,
                                                                   AppStateInner& app);

// Under the lock: "Scan session changed", "Source operation changed" or
// "Source verification cancelled" leave the slot as it is; otherwise the slot
// is emptied and the cache no longer busy.
std::expected<void, std::string> finish_source_operation(const OperationTicket& ticket,
                                                         AppStateInner& app);

// Under the lock: the end of an operation that owns its claim to the last
// (a worker that ran it): the slot is emptied and the cache no longer busy
// when the slot still holds `control`, whatever the session.
void end_source_operation(const engine::ScanControlPtr& control, AppStateInner& app);

using SessionSnapshot = kld::store::QueryStamp;

// (session, revision, rows) of the named session: "Scan session changed" for
// another one.
std::expected<SessionSnapshot, std::string> session_snapshot(const AppStateInner& app,
                                                             std::uint64_t session);
// The same, refused with "Candidate queries require a settled session" while
// a scan, a candidate batch, a cache operation or a source operation runs.
std::expected<SessionSnapshot, std::string> settled_session_snapshot(const AppStateInner& app,
                                                                     std::uint64_t session);
// The stamp when it still equals the settled snapshot; "Source identity
// unavailable" or "Stale paged selection" otherwise.
std::expected<kld::store::QueryStamp, std::string> check_paged_selection_stamp(
    const AppStateInner& app, const kld::store::QueryStamp& stamp);

// Under the lock; only raises flags and drops handles, never waits.
void release_session_work(AppStateInner& app);

// Under the lock: the kept reconstruction result taken out with its engine
// session invalidated, and the running reconstruction's cancel raised (the
// run itself ends with its lease).
void cancel_job_slot(AppStateInner& app);

engine::ScanControlPtr new_scan_control();

}  // namespace kld::app
