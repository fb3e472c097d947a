/*
 * Lets one reconstruction run at a time work on a stored candidate without holding the app lock. A
 * start is admitted under the lock and gets a lease. It then checks the disks and searches
 * unlocked, and retakes the lock to publish, provided nothing it was admitted for has changed. The
 * result is kept in the app state under a token, which a later preview or comparison exchanges for
 * the kept result and a lease of its own. Cancel and discard raise shared flags and leave clearing
 * the run to the end of its lease.
 */
#include "app/command/reconstruction_commands.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "app/command/command_errors.h"
#include "app/command/entry_copy.h"
#include "app/payloads/reconstruction_replies.h"
#include "app/shell/source_ticket.h"
#include "engine/cache/cache_predicates.h"
#include "engine/cache/cache_reverify.h"
#include "engine/sources/physical_disks.h"

namespace kld::app {

namespace {

using kld::store::CandidateEntry;
using Services = std::shared_ptr<const ReconstructionCommandServices>;

// The returned unexpected carries no value type, so the same call serves functions whose expected
// holds nothing, a lease, a grant or a reply.
std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Takes the encoded text by value so that it can be moved out. A failed encoding becomes an
// ordinary command refusal with the prefix "JSON error: ".
CommandResult reply_of(engine::ReplyText text) {
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return std::move(*text);
}

// The release store pairs with the acquire load in raised, so a worker that sees the flag also
// sees what was written before it was set. A null flag is skipped.
void raise(const CancelFlag& flag) {
  if (flag) flag->store(true, std::memory_order_release);
}

// A null flag counts as not raised.
bool raised(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// The length is counted in bytes: 1 to 128 pass, while 0 and 129 are refused.
bool request_id_valid(std::string_view request) {
  return !request.empty() && request.size() <= MAX_RECONSTRUCTION_REQUEST;
}

// The row the id names, when it is one of the store's rows.
const CandidateEntry* stored_row(const AppStateInner& s, std::string_view id) {
  // An unknown id and an index past the end both give null. The pointer leads into the store
  // itself, so callers use it under the lock and clone the row for any work after that.
  if (!s.store) return nullptr;
  auto index = s.store->lookup_candidate_id(id);
  if (!index || *index >= s.store->size()) return nullptr;
  return &(*s.store)[*index];
}

// Unlike check_reconstruction_admission, this leaves out candidate_reads. A running job holds that
// count at 1 itself, so testing it here would make check_reconstruction_job_current refuse the
// very run it is asked about.
bool idle_and_leased(const AppStateInner& s) {
  return !s.source_identity_unavailable && !s.candidate_work && !s.state.cache_busy &&
         !s.scan_control && s.source_lease.has_value();
}

// The services of one call: the engine's volume re-verification and disk
// identity through the context's topology unless stand-ins were given.
ReconstructionCommandServices call_services(const ReconstructionCommandServices& given,
                                            const CommandContext& context) {
  // The given services are shared and const, so the gaps are filled in a copy that lasts for one
  // call. The fallbacks capture the raw topology pointer and dereference it when they run, so the
  // topology has to outlive the call, and a null one matters just when such a fallback is used.
  ReconstructionCommandServices sv = given;
  const kld::platform::DiskTopology* topology = context.topology;
  if (!sv.engine.reverify_cached_source) {
    sv.engine.reverify_cached_source = [topology](const CandidateEntry& row,
                                                  const engine::ScanControlPtr& control) {
      return engine::reverify_cached_source(
          row, control, engine::VolumeProbes{engine::next_primary_partition}, *topology);
    };
  }
  if (!sv.source_disks) {
    sv.source_disks = [topology](const engine::SourceSpec& spec,
                                 const engine::ScanControlPtr& control) {
      return engine::source_physical_disks(spec, control, *topology);
    };
  }
  if (!sv.search) {
    sv.search = [](const CandidateEntry& entry, const engine::ScanControlPtr& lane,
                   engine::CancelToken token, const engine::ReconstructionServices& services) {
      return engine::start_reconstruction_search(entry, lane, std::move(token), services);
    };
  }
  if (!sv.preview) sv.preview = engine::preview_reconstruction_hypothesis;
  if (!sv.compare) sv.compare = engine::compare_reconstruction_hypotheses;
  return sv;
}

}  // namespace

// ---------------------------------------------------------------------------
// The gate.

ReconstructionLease::~ReconstructionLease() {
  // A moved-from lease has no app and ends nothing, so handing a lease from function to function
  // closes the run once, at its last holder.
  if (!app_) return;
  // With a poisoned lock there is no guard, and the run and its read count stay as they are.
  auto guard = lock_app(*app_);
  if (guard) finish_reconstruction_review(*app_, core_.generation);
}

// The order decides which refusal the caller sees: a stale session comes first, then a busy one,
// then a missing lease. Since a run sets candidate_reads to 1, a second request is refused here as
// not idle, before begin_reconstruction_review can answer that the review is busy.
GateResult check_reconstruction_admission(const AppStateInner& s, std::uint64_t session) {
  if (session != s.state.session) return refuse("Scan session changed");
  if (s.source_identity_unavailable || s.scan_control || s.candidate_work || s.state.cache_busy ||
      s.state.state == "cancelling" || s.candidate_reads != 0)
    return refuse(RECONSTRUCTION_NEEDS_IDLE_SESSION);
  if (!s.source_lease) return refuse(RECONSTRUCTION_NEEDS_LEASE);
  return {};
}

// Opens the run in the app state and returns the matching half of the lease. The refusals come
// before the first write, so a refused call leaves the counter, the run and the read count
// untouched.
std::expected<ReconstructionLeaseCore, std::string> begin_reconstruction_review(
    AppStateInner& s, ReconstructionIdentity identity, std::string request) {
  if (!request_id_valid(request)) return refuse(INVALID_RECONSTRUCTION_REQUEST);
  if (s.reconstruction_run || s.candidate_reads != 0) return refuse(RECONSTRUCTION_REVIEW_BUSY);
  // Stopping at the maximum keeps the counter from wrapping to 0, after which old generations
  // would come round again and an old token or lease could match a new run.
  if (s.reconstruction_generation == std::numeric_limits<std::uint64_t>::max())
    return refuse(RECONSTRUCTION_GENERATION_EXHAUSTED);
  // Incremented before use, so a counter of 0 gives the first run generation 1.
  const std::uint64_t generation = ++s.reconstruction_generation;
  CancelFlag cancel = new_cancel_flag();
  // The run takes copies of the request, the candidate and the flag, because the lease core below
  // moves the originals away. Both sides then share one cancel flag: a cancel raises it through
  // the run and the worker reads it through the lease.
  s.reconstruction_run =
      ReconstructionRun{request, identity.candidate, identity.session, identity.candidate_revision,
                        cancel,  generation};
  // Set rather than incremented, as the count was just found to be 0. It marks the session as busy
  // until finish_reconstruction_review takes it back.
  s.candidate_reads = 1;
  return ReconstructionLeaseCore{std::move(request), std::move(identity.candidate),
                                 identity.session,   identity.candidate_revision,
                                 std::move(cancel),  generation};
}

// Call this with the lock held. The lease it returns takes that lock again when it ends, so it
// must be moved out of the locked scope before it is destroyed.
std::expected<ReconstructionLease, std::string> reconstruction_source_lease(
    const AppState& app, AppStateInner& s, ReconstructionIdentity identity, std::string request) {
  if (!s.source_lease) return refuse(SOURCE_LEASE_UNAVAILABLE);
  // Copied before the run opens, so a copy that throws cannot leave a run behind with no lease to
  // close it. The copy also lets later checks compare the disks held at admission with those held
  // now.
  engine::DiskReservation disks = *s.source_lease;
  auto core = begin_reconstruction_review(s, std::move(identity), std::move(request));
  if (!core) return std::unexpected(std::move(core.error()));
  return ReconstructionLease(std::move(*core), app, std::move(disks));
}

// Call this under the lock, before a result leaves the worker. It compares what the lease was
// given with the session as it stands. For example, a run admitted at candidate revision 0 is
// refused once the revision is 1, even if its row still exists.
GateResult check_reconstruction_job_current(const ReconstructionLease& lease,
                                            const AppStateInner& s) {
  const ReconstructionLeaseCore& l = lease.core();
  // The order matters: idle_and_leased proves that source_lease has a value before the last
  // operand dereferences it, and the test for a run comes before its fields are read.
  const bool current = l.session == s.state.session &&
                       l.candidate_revision == s.state.candidate_revision && idle_and_leased(s) &&
                       stored_row(s, l.candidate) != nullptr && !raised(l.cancel) &&
                       s.reconstruction_run && s.reconstruction_run->generation == l.generation &&
                       s.reconstruction_run->session == s.state.session &&
                       s.reconstruction_run->candidate_revision == s.state.candidate_revision &&
                       s.reconstruction_run->candidate == l.candidate &&
                       same_disk_reservations(*s.source_lease, lease.disks());
  if (!current) return refuse(RECONSTRUCTION_CHANGED);
  return {};
}

bool finish_reconstruction_review(AppStateInner& s, std::uint64_t generation) {
  // A lease of generation 4 that ends while run 5 is active matches nothing here, so it cannot
  // close the newer run or take its read count.
  if (!s.reconstruction_run || s.reconstruction_run->generation != generation) return false;
  s.reconstruction_run.reset();
  // The count is unsigned, so subtracting from 0 would wrap and leave the session looking busy.
  if (s.candidate_reads > 0) s.candidate_reads -= 1;
  return true;
}

// Walks both sets of holds in step, comparing number and handle. The size test beforehand keeps
// the second iterator from running past its end.
bool same_disk_reservations(const engine::DiskReservation& a, const engine::DiskReservation& b) {
  const auto& x = a.holds();
  const auto& y = b.holds();
  if (x.empty() || x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
    if (i->first != j->first || i->second != j->second) return false;
  return true;
}

std::string reconstruction_token(std::uint64_t session, std::uint64_t generation) {
  return fmt::format("r09-{}-{}", session, generation);
}

// Turns a token into what a preview or comparison needs to work unlocked: a cloned row, a new
// lease and a shared hold on the engine session. The kept result stays in place, so one token
// serves many requests, and each of them opens a run with a generation of its own.
std::expected<ReconstructionGrant, std::string> check_reconstruction_token(
    const AppState& app, std::uint64_t session, std::string_view token, std::string_view request) {
  // Both length checks come before the lock, so an oversized argument is turned away without
  // waiting for it.
  if (!request_id_valid(request)) return refuse(INVALID_RECONSTRUCTION_REQUEST);
  if (token.size() > MAX_RECONSTRUCTION_TOKEN) return refuse(INVALID_RECONSTRUCTION_TOKEN);
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& s = *app;
  // Admission comes before the token is looked at, so a valid token used during a search is
  // refused as not idle rather than as expired.
  if (auto admitted = check_reconstruction_admission(s, session); !admitted)
    return std::unexpected(admitted.error());
  const auto& stored = s.stored_reconstruction;
  // A token matches on more than its text: the session, the revision, the row and the disk handles
  // must still be those of the search that made it. A source closed and locked again on the same
  // disk number has another handle and expires the token.
  if (!stored || stored->token != token || stored->session != s.state.session ||
      stored->candidate_revision != s.state.candidate_revision || !idle_and_leased(s) ||
      stored_row(s, stored->candidate) == nullptr ||
      !same_disk_reservations(*s.source_lease, stored->lease_disks))
    return refuse(RECONSTRUCTION_EXPIRED);
  std::string candidate = stored->candidate;
  // This shared reference keeps the engine session alive for the request even if a discard drops
  // the stored one meanwhile.
  engine::SharedReconstructionSession engine_session = stored->engine_session;
  const CandidateEntry* row = stored_row(s, candidate);
  if (!row) return refuse(RECONSTRUCTION_CANDIDATE_UNAVAILABLE);
  CandidateEntry entry = clone_candidate_entry(*row);
  auto lease = reconstruction_source_lease(
      app, s, {std::move(candidate), stored->session, stored->candidate_revision},
      std::string(request));
  if (!lease) return std::unexpected(std::move(lease.error()));
  return ReconstructionGrant{std::move(entry), std::move(*lease), std::move(engine_session)};
}

// Runs without the lock, since finding the disks behind a source may take time. It compares the
// disks the row's source resolves to now with the ones the lease holds.
GateResult verify_reconstruction_source(const ReconstructionLease& lease,
                                        const CandidateEntry& entry,
                                        const engine::ScanControlPtr& control,
                                        const ReconstructionCommandServices& services) {
  if (!engine::check_reconstruction_request(entry, services.engine) || raised(lease.core().cancel))
    return refuse(RECONSTRUCTION_SOURCE_UNAVAILABLE);
  const std::vector<std::uint32_t> leased = engine::ids_of_optional_set(lease.disks());
  if (leased.empty() || !entry.spec) return refuse(RECONSTRUCTION_DISKS_CHANGED);
  auto disks = services.source_disks(*entry.spec, control);
  if (!disks) return std::unexpected(std::move(disks.error()));
  std::vector<std::uint32_t> now(disks->begin(), disks->end());
  // The vectors are compared position by position, so the order in which the disks were reported
  // must not count. A lease on 9001 with a source now on 9002 is refused.
  std::sort(now.begin(), now.end());
  if (now != leased) return refuse(RECONSTRUCTION_DISKS_CHANGED);
  return {};
}

// ---------------------------------------------------------------------------
// The commands.

namespace {

// Answers whether the row can be offered for reconstruction, and turns each failure, even a failed
// lock, into "false" instead of an error. A scan, batch or other passing work is left out of the
// answer: it makes a start fail for now but does not change what the row supports.
CommandResult reconstruction_candidate_available(const CommandCall& call,
                                                 const ReconstructionCommandServices& sv) {
  const std::uint64_t session = call.args.number("session");
  const std::string& id = call.args.text("id");
  if (id.size() > MAX_RECONSTRUCTION_CANDIDATE) return "false";
  const AppState& app = call.context->app;
  auto guard = lock_app(*app);
  if (!guard) return "false";
  const AppStateInner& s = *app;
  if (session != s.state.session || s.source_identity_unavailable || !s.source_lease)
    return "false";
  const CandidateEntry* row = stored_row(s, id);
  if (!row) return "false";
  return engine::reconstruction_request_admissible(*row, sv.engine) ? "true" : "false";
}

// Works in three steps: admit under the lock, verify and search without it, then check again and
// publish under it.
CommandResult start_reconstruction(const CommandCall& call,
                                   const ReconstructionCommandServices& given) {
  const std::uint64_t session = call.args.number("session");
  const std::string& id = call.args.text("id");
  const std::string& request = call.args.text("request");
  if (!request_id_valid(request)) return refuse(INVALID_RECONSTRUCTION_REQUEST);
  if (id.size() > MAX_RECONSTRUCTION_CANDIDATE) return refuse(INVALID_RECONSTRUCTION_CANDIDATE);
  const ReconstructionCommandServices sv = call_services(given, *call.context);
  const AppState& app = call.context->app;

  // Declared outside the locked block so that they outlive the guard. The lease's destructor takes
  // the lock, and running it with the lock still held would block on itself.
  std::optional<ReconstructionLease> lease;
  std::optional<CandidateEntry> entry;
  std::optional<StoredReconstruction> dropped;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (auto admitted = check_reconstruction_admission(s, session); !admitted)
      return std::unexpected(admitted.error());
    const CandidateEntry* row = stored_row(s, id);
    if (!row) return refuse(RECONSTRUCTION_CANDIDATE_UNAVAILABLE);
    // Cloned because the stored row may be replaced once the lock is released, while the search
    // goes on reading this one.
    entry = clone_candidate_entry(*row);
    if (!engine::reconstruction_request_admissible(*entry, sv.engine))
      return refuse(UNSUPPORTED_RECONSTRUCTION_CANDIDATE);
    // Drops the older kept result. It stands after the checks on session and candidate, so a start
    // refused by those leaves that result usable.
    cancel_job_slot(s);
    auto leased =
        reconstruction_source_lease(app, s, {id, session, s.state.candidate_revision}, request);
    if (!leased) return std::unexpected(std::move(leased.error()));
    lease.emplace(std::move(*leased));
  }

  // The search's own control: not the source-operation slot's.
  const engine::ScanControlPtr control = engine::ScanControl::create();
  if (auto verified = verify_reconstruction_source(*lease, *entry, control, sv); !verified)
    return std::unexpected(verified.error());
  auto searched = sv.search(*entry, control, lease->core().cancel, sv.engine);
  // A search stopped by its cancel answers as a run no longer current: the
  // lane's own stop text would read as a failure of the search.
  if (!searched && raised(lease->core().cancel)) return refuse(RECONSTRUCTION_CHANGED);
  if (!searched) return std::unexpected(std::move(searched.error()));
  engine::SharedReconstructionSession found = std::move(*searched);
  // Copied out for the reply before the session itself is moved into the app state.
  engine::ReconstructionReport report = found->report;
  std::string token = reconstruction_token(lease->core().session, lease->core().generation);
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (auto current = check_reconstruction_job_current(*lease, s); !current)
      return std::unexpected(current.error());
    // An older kept result goes after the lock is released.
    dropped = std::move(s.stored_reconstruction);
    // Shares ownership of the whole engine session while pointing at its invalidated flag, so the
    // flag cannot dangle. It has to be built before found is moved away below.
    CancelFlag invalidated(found, &found->invalidated);
    // Stored under the same lock hold as the check above, so no cancel or session change can fall
    // between the two.
    s.stored_reconstruction = StoredReconstruction{token,
                                                   lease->core().candidate,
                                                   lease->core().session,
                                                   lease->core().candidate_revision,
                                                   std::move(found),
                                                   std::move(invalidated),
                                                   lease->disks()};
  }
  return reply_of(encode_reconstruction_start_reply(std::move(token), std::move(report)));
}

// Neither the engine step nor the disk check holds the lock. The grant carries the lease, so each
// return below also ends the run.
CommandResult preview_reconstruction(const CommandCall& call,
                                     const ReconstructionCommandServices& given) {
  const std::uint64_t session = call.args.number("session");
  const std::string& token = call.args.text("token");
  const std::string& id = call.args.text("id");
  const std::string& request = call.args.text("request");
  if (id.size() > MAX_HYPOTHESIS_ID) return refuse(INVALID_HYPOTHESIS_ID);
  const ReconstructionCommandServices sv = call_services(given, *call.context);
  const AppState& app = call.context->app;
  auto grant = check_reconstruction_token(app, session, token, request);
  if (!grant) return std::unexpected(std::move(grant.error()));
  {
    const engine::ScanControlPtr control = engine::ScanControl::create();
    if (auto verified = verify_reconstruction_source(grant->lease, grant->entry, control, sv);
        !verified)
      return std::unexpected(verified.error());
  }
  // The engine gets the run's cancel flag as its token, so a cancel can stop the step itself and
  // not just its reply.
  auto preview =
      sv.preview(*grant->session, grant->entry, id, grant->lease.core().cancel, sv.engine);
  if (!preview) return std::unexpected(std::move(preview.error()));
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    // A cancel or discard may arrive after the engine last looked at its flags. This check holds
    // back a preview that was finished too late.
    if (auto current = check_reconstruction_job_current(grant->lease, *app); !current)
      return std::unexpected(current.error());
  }
  return reply_of(encode_reconstruction_preview_reply(std::move(*preview)));
}

// Follows the same path as preview_reconstruction, with two ids in place of one.
CommandResult compare_reconstruction(const CommandCall& call,
                                     const ReconstructionCommandServices& given) {
  const std::uint64_t session = call.args.number("session");
  const std::string& token = call.args.text("token");
  const std::string& left = call.args.text("left");
  const std::string& right = call.args.text("right");
  const std::string& request = call.args.text("request");
  // Equal ids, including two empty ones, and ids over 160 bytes share one refusal, given before
  // the token is looked at.
  if (left == right || left.size() > MAX_HYPOTHESIS_ID || right.size() > MAX_HYPOTHESIS_ID)
    return refuse(SELECT_TWO_HYPOTHESES);
  const ReconstructionCommandServices sv = call_services(given, *call.context);
  const AppState& app = call.context->app;
  auto grant = check_reconstruction_token(app, session, token, request);
  if (!grant) return std::unexpected(std::move(grant.error()));
  {
    const engine::ScanControlPtr control = engine::ScanControl::create();
    if (auto verified = verify_reconstruction_source(grant->lease, grant->entry, control, sv);
        !verified)
      return std::unexpected(verified.error());
  }
  auto comparison =
      sv.compare(*grant->session, grant->entry, left, right, grant->lease.core().cancel, sv.engine);
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    if (auto current = check_reconstruction_job_current(grant->lease, *app); !current)
      return std::unexpected(current.error());
  }
  return reply_of(encode_reconstruction_comparison(std::move(*comparison)));
}

// Raises the flag and returns without waiting. The run stays registered until its worker notices
// and its lease ends, so a new start may still be refused as not idle just after this answers.
CommandResult cancel_reconstruction(const CommandCall& call) {
  const std::uint64_t session = call.args.number("session");
  const std::string& request = call.args.text("request");
  if (!request_id_valid(request)) return refuse(INVALID_RECONSTRUCTION_REQUEST);
  const AppState& app = call.context->app;
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  const AppStateInner& s = *app;
  // Request ids come from the caller, so the session has to match as well. No match still answers
  // null, which makes a cancel that arrives after the end of its run harmless.
  if (s.reconstruction_run && s.reconstruction_run->session == session &&
      s.reconstruction_run->request == request)
    raise(s.reconstruction_run->flag);
  return "null";
}

CommandResult discard_reconstruction(const CommandCall& call) {
  const std::uint64_t session = call.args.number("session");
  const std::string& token = call.args.text("token");
  const AppState& app = call.context->app;
  // Declared before the locked block so that the last reference to a large result is released
  // after the lock, not under it.
  std::optional<StoredReconstruction> dropped;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (session == s.state.session && s.stored_reconstruction &&
        s.stored_reconstruction->token == token) {
      dropped = std::move(s.stored_reconstruction);
      // Moving from an optional leaves it holding a moved-from value, so without the reset the
      // state would still claim to have a kept result.
      s.stored_reconstruction.reset();
      // Tells holders of the engine session that it is no longer wanted, since they may keep it
      // alive past this point.
      raise(dropped->invalidated);
      // Stops a preview or comparison already at work on the result.
      // check_reconstruction_job_current does not look at the kept result, so without this flag a
      // late reply would still go out.
      if (s.reconstruction_run) raise(s.reconstruction_run->flag);
    }
  }
  return "null";
}

// Adapts a two-argument body to the dispatcher's one-argument form. The closure shares ownership
// of the services, so they live as long as the wired command.
template <class Body>
CommandBody bind(Services services, Body body) {
  return [services = std::move(services), body](const CommandCall& call) {
    return body(call, *services);
  };
}

}  // namespace

// The topology is dereferenced right here, so the dispatcher's context must already carry one.
// Tests use the overload below, which leaves that to the caller.
void wire_reconstruction_commands(Dispatcher& dispatcher) {
  auto services = std::make_shared<ReconstructionCommandServices>();
  services->engine = engine::default_reconstruction_services(*dispatcher.context().topology);
  wire_reconstruction_commands(dispatcher, std::move(services));
}

// The four commands that consult the engine share one set of services. Cancel and discard touch
// just the app state, so they are wired without it.
void wire_reconstruction_commands(Dispatcher& dispatcher, Services services) {
  dispatcher.wire("reconstruction_candidate_available",
                  bind(services, reconstruction_candidate_available));
  dispatcher.wire("start_reconstruction", bind(services, start_reconstruction));
  dispatcher.wire("preview_reconstruction", bind(services, preview_reconstruction));
  dispatcher.wire("compare_reconstruction", bind(services, compare_reconstruction));
  dispatcher.wire("cancel_reconstruction", cancel_reconstruction);
  dispatcher.wire("discard_reconstruction", discard_reconstruction);
}

}  // namespace kld::app
