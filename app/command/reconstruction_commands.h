// The experimental reconstruction review through commands: the gate that
// admits one reconstruction request at a time into an idle, verified
// session, binds every request and kept result to one session, candidate
// and candidate revision by its generation, and lets a late worker publish
// nothing; and the commands that search, preview, compare, cancel and
// discard.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command/dispatcher.h"
#include "app/shell/source_ticket.h"
#include "engine/reconstruct/session.h"
#include "engine/source_records/source_identity.h"

namespace kld::app {

inline constexpr const char* RECONSTRUCTION_NEEDS_IDLE_SESSION =
    "Reconstruction requires an idle verified scan session";
inline constexpr const char* RECONSTRUCTION_NEEDS_LEASE =
    "Reconstruction requires a held source lease";
inline constexpr const char* INVALID_RECONSTRUCTION_REQUEST = "Invalid reconstruction request";
inline constexpr const char* INVALID_RECONSTRUCTION_CANDIDATE = "Invalid reconstruction candidate";
inline constexpr const char* RECONSTRUCTION_REVIEW_BUSY = "Reconstruction review busy";
inline constexpr const char* RECONSTRUCTION_GENERATION_EXHAUSTED =
    "Reconstruction generation exhausted";
inline constexpr const char* SOURCE_LEASE_UNAVAILABLE = "Source lease unavailable";
inline constexpr const char* INVALID_RECONSTRUCTION_TOKEN = "Invalid reconstruction token";
inline constexpr const char* RECONSTRUCTION_EXPIRED =
    "Reconstruction session expired; search again";
inline constexpr const char* RECONSTRUCTION_CHANGED = "Reconstruction session changed or cancelled";
inline constexpr const char* RECONSTRUCTION_SOURCE_UNAVAILABLE =
    "Reconstruction source unavailable or cancelled";
inline constexpr const char* RECONSTRUCTION_DISKS_CHANGED =
    "Reconstruction source disk identity changed";
inline constexpr const char* INVALID_HYPOTHESIS_ID = "Invalid hypothesis ID";
inline constexpr const char* SELECT_TWO_HYPOTHESES = "Select two distinct hypotheses";
inline constexpr std::size_t MAX_RECONSTRUCTION_REQUEST = 128;
inline constexpr std::size_t MAX_RECONSTRUCTION_CANDIDATE = 128;
inline constexpr std::size_t MAX_RECONSTRUCTION_TOKEN = 128;
inline constexpr std::size_t MAX_HYPOTHESIS_ID = 160;

using GateResult = std::expected<void, std::string>;

// What a request is admitted for.
struct ReconstructionIdentity {
  std::string candidate;
  std::uint64_t session = 0;
  std::uint64_t candidate_revision = 0;
};

// The run's own part of a lease.
struct ReconstructionLeaseCore {
  std::string request;
  std::string candidate;
  std::uint64_t session = 0;
  std::uint64_t candidate_revision = 0;
  CancelFlag cancel;
  std::uint64_t generation = 0;
};

// The ticket a start, preview or comparison body carries. Its end ends the
// run: the lock is taken (never while the holder has it) and the run of its
// generation cleared, unless the lock is poisoned.
class ReconstructionLease {
 public:
  ReconstructionLease(ReconstructionLeaseCore core, AppState app, engine::DiskReservation disks)
      : core_(std::move(core)), app_(std::move(app)), disks_(std::move(disks)) {}
  ReconstructionLease(ReconstructionLease&& other) noexcept = default;
  ReconstructionLease& operator=(ReconstructionLease&&) = delete;
  ReconstructionLease(const ReconstructionLease&) = delete;
  ~ReconstructionLease();

  const ReconstructionLeaseCore& core() const { return core_; }
  const engine::DiskReservation& disks() const { return disks_; }

 private:
  ReconstructionLeaseCore core_;
  AppState app_;  // null once moved from
  engine::DiskReservation disks_;
};

// Under the lock.
GateResult check_reconstruction_admission(const AppStateInner& s, std::uint64_t session);
std::expected<ReconstructionLeaseCore, std::string> begin_reconstruction_review(
    AppStateInner& s, ReconstructionIdentity identity, std::string request);
std::expected<ReconstructionLease, std::string> reconstruction_source_lease(
    const AppState& app, AppStateInner& s, ReconstructionIdentity identity, std::string request);
// cancel_job_slot is the shell's (app/shell/source_ticket.h): a source
// operation, a released session and a refreshed row drop the kept result too.
GateResult check_reconstruction_job_current(const ReconstructionLease& lease,
                                            const AppStateInner& s);
bool finish_reconstruction_review(AppStateInner& s, std::uint64_t generation);

// Same disk numbers held through the very same handles; two empty
// reservations are not the same.
bool same_disk_reservations(const engine::DiskReservation& a, const engine::DiskReservation& b);
// "r09-{session}-{generation}"
std::string reconstruction_token(std::uint64_t session, std::uint64_t generation);

// What a preview or comparison of a kept result is handed.
struct ReconstructionGrant {
  kld::store::CandidateEntry entry;
  ReconstructionLease lease;
  engine::SharedReconstructionSession session;
};
// Takes and releases the lock itself.
std::expected<ReconstructionGrant, std::string> check_reconstruction_token(
    const AppState& app, std::uint64_t session, std::string_view token, std::string_view request);

// The engine steps and the disk identity the commands stand on: the
// engine's own in the program, stand-ins in tests. Empty members take the
// engine's (the volume re-verification and the disks through the command
// context's topology).
struct ReconstructionCommandServices {
  engine::ReconstructionServices engine = engine::default_reconstruction_services();
  std::function<std::expected<engine::DiskSet, std::string>(const engine::SourceSpec&,
                                                            const engine::ScanControlPtr&)>
      source_disks;
  std::function<std::expected<engine::SharedReconstructionSession, std::string>(
      const kld::store::CandidateEntry&, const engine::ScanControlPtr&, engine::CancelToken,
      const engine::ReconstructionServices&)>
      search;
  std::function<std::expected<engine::ReconstructionPreview, std::string>(
      const engine::ReconstructionSession&, const kld::store::CandidateEntry&, std::string_view,
      engine::CancelToken, const engine::ReconstructionServices&)>
      preview;
  std::function<std::expected<engine::ReconstructionComparison, std::string>(
      const engine::ReconstructionSession&, const kld::store::CandidateEntry&, std::string_view,
      std::string_view, engine::CancelToken, const engine::ReconstructionServices&)>
      compare;
};

// On the worker, without the lock.
GateResult verify_reconstruction_source(const ReconstructionLease& lease,
                                        const kld::store::CandidateEntry& entry,
                                        const engine::ScanControlPtr& control,
                                        const ReconstructionCommandServices& services);

void wire_reconstruction_commands(Dispatcher& dispatcher);
void wire_reconstruction_commands(Dispatcher& dispatcher,
                                  std::shared_ptr<const ReconstructionCommandServices> services);

}  // namespace kld::app
