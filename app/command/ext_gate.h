#pragma once
// The gate of the EXT metadata review: the one review the application holds,
// the one EXT operation that may run at a time with the ticket its command
// carries from wrapper to body, the identifier rules, and the two small
// commands that cancel an operation or discard a review.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_state.h"
#include "engine/ext/review/ext_requests.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/ext/review/ext_session_steps.h"

namespace kld::app {

// The evidence a review holds: the SourceSpec recorded when it
// was read, the evidence digest and the partition. Shared, never changed.
using ExtEvidence = engine::ext::ExtReview;
using ExtEvidencePtr = std::shared_ptr<const ExtEvidence>;

// 1 to 64 bytes of ASCII letters, digits and "-".
bool valid_ext_request_id(std::string_view id);
// Exactly 64 hexadecimal digits, either case.
bool valid_ext_digest(std::string_view digest);
// "image-" and 1 to 20 decimal digits, and a single-file RAW image spec: no
// volume, no container descriptor, no managed acquisition image.
bool is_ordinary_raw_image_source(std::string_view source_id, const engine::SourceSpec& spec);

// The claim of the one EXT operation, moved from a command's wrapper into
// its body. Dropping it releases the operation.
class ExtOperationTicket {
 public:
  ExtOperationTicket(std::string request, AppState app, engine::ScanControlPtr control,
                     std::uint64_t session);
  ExtOperationTicket(ExtOperationTicket&& other) noexcept;
  ExtOperationTicket& operator=(ExtOperationTicket&&) = delete;
  ExtOperationTicket(const ExtOperationTicket&) = delete;
  ~ExtOperationTicket();

  const std::string& request() const { return request_; }
  const AppState& app() const { return app_; }
  const engine::ScanControlPtr& control() const { return control_; }
  std::uint64_t session() const { return session_; }

 private:
  std::string request_;
  AppState app_;
  engine::ScanControlPtr control_;
  std::uint64_t session_ = 0;
};

struct ResolvedExtSource {
  engine::SourceSpec spec;
  ExtOperationTicket ticket;
  std::optional<engine::DiskReservation> lease;
};

struct ResolvedExtReview {
  engine::SourceSpec spec;
  std::string source_id;
  std::string review_id;
  ExtEvidencePtr evidence;
  ExtOperationTicket ticket;
  std::optional<engine::DiskReservation> lease;
};

// Under the lock: the busy checks, the source-operation slot, `cache_busy`
// and the running request recorded; the ticket.
std::expected<ExtOperationTicket, std::string> begin_ext_operation(const AppState& app,
                                                                   AppStateInner& record,
                                                                   std::string_view request);
// Under the lock: the ticket's operation is still the running one.
std::expected<void, std::string> check_ext_operation_current(const ExtOperationTicket& ticket,
                                                             const AppStateInner& record);

// For the commands that open a review; ends the open review once the
// operation began.
std::expected<ResolvedExtSource, std::string> resolve_ext_review_source(const AppState& app,
                                                                        std::string_view source_id,
                                                                        std::string_view request);
std::expected<ResolvedExtReview, std::string> resolve_ext_review(
    const AppState& app, std::string_view source_id, std::string_view review_id,
    std::string_view digest, std::string_view request);
std::expected<ResolvedExtReview, std::string> check_and_resolve_ext_review(
    const AppState& app, std::string_view source_id, std::string_view review_id,
    const engine::ext::ExtPreviewSelection& selection, std::string_view request);

// What bind_ext_review checks of the reply the opening command is about to
// send.
struct ExtBindingReply {
  std::string_view source_id;
  std::string_view review_id;
  std::string_view evidence_digest;
};
std::expected<void, std::string> bind_ext_review(const ExtOperationTicket& ticket,
                                                 std::string_view source_id,
                                                 const ExtBindingReply& reply,
                                                 ExtEvidencePtr evidence);
std::expected<void, std::string> confirm_ext_review(const ExtOperationTicket& ticket,
                                                    const ResolvedExtReview& resolved);

// The two synchronous commands: whether a running operation was asked to
// stop, and whether the review was discarded.
std::expected<bool, std::string> cancel_ext_evidence(const AppState& app, std::string_view request);
std::expected<bool, std::string> discard_ext_evidence(const AppState& app,
                                                      std::string_view review_id);

}  // namespace kld::app
