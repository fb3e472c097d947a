/*
 * Guards the single review and the single running EXT operation kept in the shared application
 * record. A command that opens a review claims the operation through resolve_ext_review_source,
 * works without the lock, and publishes its evidence with bind_ext_review. A command on an open
 * review enters through resolve_ext_review, and confirm_ext_review tells it whether that review is
 * still the one held. In between, the ticket stands for the claim, and its destructor gives the
 * operation back. An operation is recognised by its control pointer as well as its request id, so
 * a reused id does not pass for the earlier operation.
 */
#include "app/command/ext_gate.h"

#include <utility>

namespace kld::app {

namespace {

// These texts reach the user as command errors, and tests compare some of them word for word.
constexpr std::string_view SOURCE_UNAVAILABLE = "EXT review source unavailable";
constexpr std::string_view NOT_ORDINARY_RAW =
    "EXT metadata review requires a registered ordinary RAW image";
constexpr std::string_view INVALID_DIGEST = "Invalid EXT review digest";
constexpr std::string_view INVALID_PREVIEW = "Invalid EXT preview request";
constexpr std::string_view REVIEW_EXPIRED = "EXT preview review expired; read metadata again";
constexpr std::string_view PREVIEW_SOURCE_UNAVAILABLE = "EXT preview source unavailable";
constexpr std::string_view ACTIVE_REQUEST = "Invalid or active EXT metadata request";
constexpr std::string_view WAIT_FOR_OPERATION = "Wait for the current operation to finish";
constexpr std::string_view SESSION_CHANGED = "EXT metadata review session changed";
constexpr std::string_view BINDING_CHANGED = "EXT metadata review binding changed";
constexpr std::string_view INVALID_REQUEST = "Invalid EXT metadata request";
// "image-" is 6 bytes and at most 20 digits follow, which makes 26.
constexpr std::size_t SOURCE_ID_MAX = 26;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs the lock. It is asked again when a review is bound, because the source table can change
// while an operation works without the lock.
bool registered_ordinary(const AppStateInner& record, std::string_view source_id) {
  const auto it = record.sources.find(std::string(source_id));
  return it != record.sources.end() && it->second.row.image &&
         is_ordinary_raw_image_source(source_id, it->second.spec);
}

// A job record may be present without being active, so the state decides. A paused job still
// counts as active.
bool acquisition_active(const AppStateInner& record) {
  if (!record.acquisition_job) return false;
  const std::string& s = record.acquisition_job->status.state;
  return s == "running" || s == "paused" || s == "stopping" || s == "verifying";
}

// The document is stored without its type, and static_cast checks nothing at run time. This holds
// because bind_ext_review stores an ExtEvidencePtr there; a document of another type must not be
// put in that field. A null document stays null.
const ExtEvidence* evidence_of(const ExtReview& review) {
  return static_cast<const ExtEvidence*>(review.document.get());
}

}  // namespace

bool valid_ext_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !is_digit(c) && c != '-') return false;
  }
  return true;
}

bool valid_ext_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!is_hex(c)) return false;
  return true;
}

// Twenty digits are enough for the largest 64-bit number. The id alone proves little, so the spec
// must also be free of every volume, container and acquisition field listed here.
bool is_ordinary_raw_image_source(std::string_view source_id, const engine::SourceSpec& spec) {
  constexpr std::string_view PREFIX = "image-";
  if (!source_id.starts_with(PREFIX)) return false;
  const std::string_view digits = source_id.substr(PREFIX.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits)
    if (!is_digit(c)) return false;
  return spec.image && !spec.volume && !spec.virtual_partition && !spec.split && !spec.vhd &&
         !spec.vhdx && !spec.vmdk && !spec.ewf && !spec.mapped_acquisition &&
         !spec.mapped_acquisition_digest;
}

ExtOperationTicket::ExtOperationTicket(std::string request, AppState app,
                                       engine::ScanControlPtr control, std::uint64_t session)
    : request_(std::move(request)),
      app_(std::move(app)),
      control_(std::move(control)),
      session_(session) {}

// Moving must leave other.app_ empty, since the destructor uses it to tell whether a ticket still
// owns the claim. Otherwise handing the ticket from wrapper to body would release the operation at
// once.
ExtOperationTicket::ExtOperationTicket(ExtOperationTicket&& other) noexcept
    : request_(std::move(other.request_)),
      app_(std::move(other.app_)),
      control_(std::move(other.control_)),
      session_(other.session_) {}

// Releasing: the running request and the slot are emptied only when they
// still hold this very operation.
ExtOperationTicket::~ExtOperationTicket() {
  if (!app_) return;
  // The destructor takes the lock itself. The resolve functions destroy their local ticket under
  // their own guard, but it has been moved from by then and returns before this line.
  auto guard = lock_app(*app_);
  if (!guard) return;
  AppStateInner& record = *app_;
  if (record.ext_evidence_request && record.ext_evidence_request->request == request_ &&
      record.ext_evidence_request->control == control_)
    record.ext_evidence_request.reset();
  // The slot is tested apart from the request record, and cache_busy is cleared just with the
  // slot, so a late ticket cannot clear the flag for an operation that came after it.
  if (record.source_operation && record.source_operation == control_) {
    record.source_operation.reset();
    record.state.cache_busy = false;
  }
}

// The caller must hold the lock. The refusals come before cache_busy and the request are written,
// so a refused start leaves nothing for a ticket to undo.
std::expected<ExtOperationTicket, std::string> begin_ext_operation(const AppState& app,
                                                                   AppStateInner& record,
                                                                   std::string_view request) {
  // A malformed id and an operation already running give the same text.
  if (!valid_ext_request_id(request) || record.ext_evidence_request) return refuse(ACTIVE_REQUEST);
  if (record.scan_control || record.candidate_work || record.candidate_reads != 0 ||
      record.state.cache_busy || acquisition_active(record))
    return refuse(WAIT_FOR_OPERATION);
  auto control = engine::new_source_operation(record.source_operation);
  if (!control) return std::unexpected(control.error());
  record.state.cache_busy = true;
  record.ext_evidence_request = ExtEvidenceRequest{std::string(request), *control};
  // The session number is captured now, so that a session change during the work is noticed by
  // check_ext_operation_current.
  return ExtOperationTicket(std::string(request), app, *control, record.state.session);
}

std::expected<void, std::string> check_ext_operation_current(const ExtOperationTicket& ticket,
                                                             const AppStateInner& record) {
  // The control is compared as well as the request id: if "r" ended and a new operation also
  // called "r" began, the old ticket would match the text but not the pointer.
  if (record.state.session != ticket.session() || !record.state.cache_busy ||
      !record.ext_evidence_request || record.ext_evidence_request->request != ticket.request() ||
      record.ext_evidence_request->control != ticket.control())
    return refuse(SESSION_CHANGED);
  return engine::check_operation_current(record.source_operation, ticket.control());
}

std::expected<ResolvedExtSource, std::string> resolve_ext_review_source(const AppState& app,
                                                                        std::string_view source_id,
                                                                        std::string_view request) {
  // Locals are destroyed in reverse order, so this must stay declared above the guard. Below it, a
  // large review would be freed while other commands wait for the lock.
  std::optional<ExtReview> ended;  // dropped after the lock
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& record = *app;
  const auto it = record.sources.find(std::string(source_id));
  if (it == record.sources.end()) return refuse(SOURCE_UNAVAILABLE);
  if (!it->second.row.image || !is_ordinary_raw_image_source(source_id, it->second.spec))
    return refuse(NOT_ORDINARY_RAW);
  // The spec and the lease are copied while the lock is held, because the body runs without it and
  // must not reach back into the table.
  engine::SourceSpec spec = it->second.spec;
  std::optional<engine::DiskReservation> lease = record.source_lease;
  // The claim comes after the source checks and before the review is ended, so an unknown source
  // or a busy application leaves the open review in place.
  auto ticket = begin_ext_operation(app, record, request);
  if (!ticket) return std::unexpected(ticket.error());
  // Opening a review ends the open one, whatever the new read gives.
  ended = std::move(record.ext_review);
  // A moved-from optional still counts as holding a value, so without the reset the record would
  // seem to have a review with emptied fields.
  record.ext_review.reset();
  return ResolvedExtSource{std::move(spec), std::move(*ticket), std::move(lease)};
}

std::expected<ResolvedExtReview, std::string> resolve_ext_review(
    const AppState& app, std::string_view source_id, std::string_view review_id,
    std::string_view digest, std::string_view request) {
  if (!valid_ext_digest(digest)) return refuse(INVALID_DIGEST);
  // The request may not reuse the review's id: a review is named after the request that opened it,
  // so the two ids must stay distinct.
  if (!valid_ext_request_id(review_id) || !valid_ext_request_id(request) || review_id == request ||
      source_id.size() > SOURCE_ID_MAX)
    return refuse(INVALID_PREVIEW);
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& record = *app;
  const auto& review = record.ext_review;
  const ExtEvidence* evidence = review ? evidence_of(*review) : nullptr;
  // A review from an earlier session counts as expired even when its ids and digest match.
  if (!review || !evidence || review->session != record.state.session ||
      review->source_id != source_id || review->review_id != review_id ||
      !engine::ext::evidence_digests_match(digest, evidence->evidence_digest))
    return refuse(REVIEW_EXPIRED);
  if (!registered_ordinary(record, source_id)) return refuse(PREVIEW_SOURCE_UNAVAILABLE);
  // The result of find is used without a test because registered_ordinary has just found the same
  // id under the same lock.
  engine::SourceSpec spec = record.sources.find(std::string(source_id))->second.spec;
  // This pointer shares ownership with the stored document but points at its typed form, so the
  // evidence lives as long as the result, even if the record drops the review. The address is
  // unchanged, which confirm_ext_review relies on.
  ExtEvidencePtr shared(review->document, evidence);
  std::optional<engine::DiskReservation> lease = record.source_lease;
  auto ticket = begin_ext_operation(app, record, request);
  if (!ticket) return std::unexpected(ticket.error());
  return ResolvedExtReview{std::move(spec),      std::string(source_id), std::string(review_id),
                           std::move(shared),    std::move(*ticket),     std::move(lease)};
}

std::expected<ResolvedExtReview, std::string> check_and_resolve_ext_review(
    const AppState& app, std::string_view source_id, std::string_view review_id,
    const engine::ext::ExtPreviewSelection& selection, std::string_view request) {
  // The selection is checked before the lock is taken, and its own digest is then the one matched
  // against the open review.
  if (auto c = engine::ext::check_ext_evidence_selection(selection); !c)
    return std::unexpected(c.error());
  return resolve_ext_review(app, source_id, review_id, selection.evidence_digest, request);
}

std::expected<void, std::string> bind_ext_review(const ExtOperationTicket& ticket,
                                                 std::string_view source_id,
                                                 const ExtBindingReply& reply,
                                                 ExtEvidencePtr evidence) {
  std::optional<ExtReview> replaced;  // dropped after the lock
  auto guard = lock_app(*ticket.app());
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& record = *ticket.app();
  // Time has passed without the lock, so the claim is checked again before anything is stored. A
  // failure here or in the next test leaves the record's review as it was.
  if (auto c = check_ext_operation_current(ticket, record); !c) return c;
  // The reply about to be sent must name the same source, request and digest as the evidence being
  // stored. For example, request "restore-1" can only open review "restore-1"; otherwise the user
  // would get an id that later commands refuse.
  if (!evidence || reply.source_id != source_id || reply.review_id != ticket.request() ||
      reply.evidence_digest != evidence->evidence_digest || !registered_ordinary(record, source_id))
    return refuse(BINDING_CHANGED);
  replaced = std::move(record.ext_review);
  record.ext_review = ExtReview{std::string(reply.source_id), std::string(reply.review_id),
                                std::move(evidence), ticket.session()};
  return {};
}

std::expected<void, std::string> confirm_ext_review(const ExtOperationTicket& ticket,
                                                    const ResolvedExtReview& resolved) {
  auto guard = lock_app(*ticket.app());
  if (!guard) return std::unexpected(guard.error());
  const AppStateInner& record = *ticket.app();
  if (auto c = check_ext_operation_current(ticket, record); !c) return c;
  const auto& review = record.ext_review;
  // The evidence is compared by address, not by digest, so evidence read again with equal content
  // does not pass for the one this command started with.
  if (!review || review->session != ticket.session() || review->review_id != resolved.review_id ||
      review->source_id != resolved.source_id || review->document.get() != resolved.evidence.get())
    return refuse(REVIEW_EXPIRED);
  return {};
}

std::expected<bool, std::string> cancel_ext_evidence(const AppState& app, std::string_view request) {
  if (!valid_ext_request_id(request)) return refuse(INVALID_REQUEST);
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  const AppStateInner& record = *app;
  const auto& running = record.ext_evidence_request;
  // The slot must hold the control of this EXT request, so that the stop cannot land on another
  // kind of operation using the same slot.
  if (running && running->request == request && record.source_operation &&
      record.source_operation == running->control) {
    // This just asks. The operation stays claimed until its ticket is dropped, so true does not
    // mean that it has ended.
    record.source_operation->request_stop();
    return true;
  }
  return false;
}

std::expected<bool, std::string> discard_ext_evidence(const AppState& app,
                                                      std::string_view review_id) {
  if (!valid_ext_request_id(review_id)) return refuse(INVALID_REQUEST);
  std::optional<ExtReview> dropped;  // dropped after the lock
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& record = *app;
  // While an EXT operation runs, nothing is discarded, even if the id matches; the answer is
  // false, as for an unknown id.
  if (record.ext_evidence_request || !record.ext_review ||
      record.ext_review->review_id != review_id)
    return false;
  dropped = std::move(record.ext_review);
  record.ext_review.reset();
  return true;
}

}  // namespace kld::app
