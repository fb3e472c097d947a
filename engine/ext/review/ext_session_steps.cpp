/*
 * Saves a review as a session file and restores a review from one, in both cases only after the
 * evidence has been rebuilt from the image. The public functions check paths, disks and source,
 * then enter run_preview_lane; inside it an op runs a step through run_on_verified_ext_image, and
 * the step calls rebuild_evidence and compares digests. Saving publishes the file last, after the
 * evidence has matched. Restoring reads and validates the file first, rebuilds with the partition
 * it names, and then checks location and source again. The same scan control goes through all
 * stages, so one cancel request reaches each of them.
 */
#include "engine/ext/review/ext_session_steps.h"

#include <variant>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/review/ext_lane.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/paths/path_join.h"
#include "engine/scan/interactive_lane.h"

namespace kld::engine::ext {

namespace {

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(ext_recovery_refusal(reason));
}

// The control pointer is copied into the guard, so the guard does not depend on the caller's
// variable.
ExtGuard cancel_guard(const ScanControlPtr& control) {
  return [control] { return check_ext_cancel(*control); };
}

// The source is held by reference and only the control is copied: the guard must not outlive the
// SourceSpec it was made from.
ExtGuard source_guard(const SourceSpec& source, const ScanControlPtr& control) {
  return [&source, control] { return check_ext_source(source, control); };
}

// The index of the step's volume and its evidence digest.
std::expected<std::pair<ExtScanIndex, std::string>, std::string> rebuild_evidence(
    const ExtStepInputs& in) {
  auto index = build_ext_scan_index(in.volume, in.view_base, in.partition, in.stop);
  if (!index) return std::unexpected(index.error().message());
  // The digest is taken while the index is still whole; only then are both moved into the pair.
  auto digest = bind_metadata_evidence(*index);
  if (!digest) return std::unexpected(ext_preview_refusal(digest.error()));
  return std::pair{std::move(*index), std::move(*digest)};
}

// Here a true result of the stop check means stopped. The steps call this after their comparison,
// so a stop that arrives during the rebuild discards the result.
std::expected<void, std::string> lane_still_open(const ScanControl& control) {
  if (ext_image_stop_check(control)) return std::unexpected(std::string(EXT_STOP_TEXT));
  return {};
}

}  // namespace

// Answers only whether the evidence still has the stored digest; the rebuilt index is dropped.
std::expected<void, std::string> ext_session_evidence_op(const ScanControlPtr& control,
                                                         const SourceSpec& spec,
                                                         ExtPartitionSelection partition,
                                                         std::string_view stored_digest) {
  using Step = std::function<std::expected<std::monostate, std::string>(const ExtStepInputs&)>;
  // The step captures its surroundings by reference, so it may run only while this call is active.
  const Step step = [&](const ExtStepInputs& in) -> std::expected<std::monostate, std::string> {
    auto evidence = rebuild_evidence(in);
    if (!evidence) return std::unexpected(evidence.error());
    if (evidence->second != stored_digest) return refuse("metadata evidence changed");
    if (auto open = lane_still_open(*control); !open) return std::unexpected(open.error());
    return std::monostate{};
  };
  auto done = run_on_verified_ext_image<std::monostate>(control, control, spec, partition,
                                                        ExtStopKind::Image, step);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<ExtRestoredReview, std::string> ext_backing_reference_op(
    const ScanControlPtr& control, const SourceSpec& spec, ExtPartitionSelection partition,
    const SessionClaim& claim) {
  using Step = std::function<std::expected<ExtRestoredReview, std::string>(const ExtStepInputs&)>;
  const Step step = [&](const ExtStepInputs& in) -> std::expected<ExtRestoredReview, std::string> {
    // Comes before the rebuild, so a claim for another image is refused without building an index.
    // It tests the spec the step was given, not the outer argument.
    if (auto b = check_session_backing(claim, in.spec); !b) return std::unexpected(b.error());
    auto evidence = rebuild_evidence(in);
    if (!evidence) return std::unexpected(evidence.error());
    if (!evidence_digests_match(claim.evidence_digest, evidence->second))
      return refuse("session metadata evidence changed");
    if (auto open = lane_still_open(*control); !open) return std::unexpected(open.error());
    // The review takes spec and partition from the step's inputs, the same ones its evidence was
    // built from.
    return ExtRestoredReview{std::move(evidence->first), std::move(evidence->second), in.spec,
                             in.partition};
  };
  return run_on_verified_ext_image<ExtRestoredReview>(control, control, spec, partition,
                                                      ExtStopKind::Image, step);
}

// The order is the point: claim, location, space, source and evidence are all checked before
// publish_ext_output, so a failure in one of them leaves no session file published.
std::expected<ExtSessionReceipt, std::string> write_ext_session(const ExtReview& review,
                                                                std::string_view folder,
                                                                const DiskSet& destination,
                                                                const ScanControlPtr& control,
                                                                const DiskTopology& topology) {
  auto backing_digest = ext_backing_digest(review.source);
  if (!backing_digest) return std::unexpected(backing_digest.error());
  // Guards the dereference of the length in the claim below.
  if (!review.source.len) return refuse("no image length");
  // The values follow the field order of SessionClaim. The two digests have the same type and
  // form, so swapping them would compile and even pass validate_session_claim.
  const SessionClaim claim{std::string(SESSION_FORMAT),        1,
                           std::move(*backing_digest),         review.evidence_digest,
                           std::to_string(*review.source.len), review.partition};
  // Refuses to write a claim that a restore would later reject, for example one with partition 0.
  if (auto v = validate_session_claim(claim); !v) return std::unexpected(v.error());

  const std::string path = join_path(folder, session_file_name(claim.evidence_digest));
  auto location =
      prepare_ext_output(review.source, path, destination, cancel_guard(control), topology);
  if (!location) return std::unexpected(location.error());
  auto text = write_session_claim(claim);
  if (!text) return std::unexpected(text.error());
  // A view into text, without a copy; text must stay alive and unchanged until the file is
  // published.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()),
                                            text->size());
  if (auto s = check_output_space(*location, destination, bytes.size(), topology); !s)
    return std::unexpected(s.error());
  const ExtGuard source_check = source_guard(review.source, control);
  // The reopened backing is used again by the reservation guard, so it has to live until
  // publishing is over.
  auto backing = reopen_ext_backing(review.source, source_check, cancel_guard(control), topology);
  if (!backing) return std::unexpected(backing.error());
  if (!is_ordinary_raw_image(review.source))
    return std::unexpected(std::string(EXT_ORDINARY_RAW_REQUIRED));

  // Rebuilds the evidence from the image as it is now; the review in memory could be older than a
  // change to the image.
  auto rebound = run_preview_lane(control, EXT_LANE_BUDGET, nullptr, [&] {
    return ext_session_evidence_op(control, review.source, review.partition,
                                   review.evidence_digest);
  });
  if (!rebound) return std::unexpected(rebound.error());

  // Passed on instead of being called here, so that the publishing code can run the source check
  // itself. It captures locals by reference and is valid only within this function.
  const ExtGuard reservation = [&] {
    return check_source_reservation(*backing, review.source, source_check, topology);
  };
  auto published = publish_ext_output(*location, bytes, destination, reservation, topology);
  if (!published) return std::unexpected(published.error());
  // Path and hash come from the publish result, not from the path composed above; the length is
  // that of the serialised claim.
  return ExtSessionReceipt{std::move(published->final_path), claim.evidence_digest,
                           std::move(published->sha256), bytes.size()};
}

// The session file supplies only the partition and the digests to compare with. The evidence
// itself is rebuilt from the image, and a review is returned only if both digests match and the
// closing checks pass.
std::expected<ExtRestoredReview, std::string> restore_ext_session(const SourceSpec& source,
                                                                  std::string_view session_path,
                                                                  const DiskSet& location_disks,
                                                                  const ScanControlPtr& control,
                                                                  const DiskTopology& topology) {
  if (!is_ordinary_raw_image(source)) return refuse("registered ordinary image required");
  if (auto c = check_session_path(session_path); !c) return std::unexpected(c.error());
  auto location =
      prepare_ext_output(source, session_path, location_disks, cancel_guard(control), topology);
  if (!location) return std::unexpected(location.error());
  const ExtGuard source_check = source_guard(source, control);
  // The source is checked before the file is read and again at the end, so a change in between
  // does not go unnoticed.
  if (auto c = source_check(); !c) return std::unexpected(c.error());
  auto bytes =
      read_ext_session_file(*location, location_disks, SESSION_FILE_LIMIT, source_check, topology);
  if (!bytes) return std::unexpected(bytes.error());
  auto claim = read_session_claim(*bytes);
  if (!claim) return std::unexpected(claim.error());
  // read_session_claim has already validated the claim; this call is made for its value, the
  // partition index, which may be empty.
  auto partition = validate_session_claim(*claim);
  if (!partition) return std::unexpected(partition.error());
  // Asked on entry too, and repeated here because the file has been read since then.
  if (!is_ordinary_raw_image(source))
    return std::unexpected(std::string(EXT_ORDINARY_RAW_REQUIRED));

  auto review = run_preview_lane(control, EXT_LANE_BUDGET, nullptr, [&] {
    return ext_backing_reference_op(control, source, *partition, *claim);
  });
  if (!review) return std::unexpected(review.error());
  // The rebuild can take time, so the review's own spec, the location of the session file and the
  // given source are checked once more. A failure in one of them discards the finished review.
  if (auto c = check_ext_source(review->source, control); !c) return std::unexpected(c.error());
  if (auto v = verify_output_location(*location, location_disks, topology); !v)
    return std::unexpected(v.error());
  if (auto c = source_check(); !c) return std::unexpected(c.error());
  return review;
}

}  // namespace kld::engine::ext
