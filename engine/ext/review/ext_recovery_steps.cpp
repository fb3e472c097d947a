/*
 * Recovers one file from a reviewed image and publishes it to a destination folder.
 * recover_ext_file settles the output name, place and space first and reopens the source backing,
 * then runs recover_ext_streams in the lane, which repeats the selection and fills a receipt and a
 * payload in memory. Back from the lane, it checks the reservation and the output location again
 * before handing both to publish_ext_receipt. The read steps write no output file, so a refusal up
 * to that point leaves no recovered data at the destination.
 */
#include "engine/ext/review/ext_recovery_steps.h"

#include "base/ascii.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/review/ext_read_range.h"
#include "engine/ext/review/ext_selection.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/paths/path_join.h"
#include "engine/scan/interactive_lane.h"

namespace kld::engine::ext {

namespace {

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(ext_recovery_refusal(reason));
}

std::expected<void, std::string> budget_check(const StopCheck& stop) {
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error().message());
  return {};
}

// Gives the outcome a mode aims for, so that the file can be named before the read. The receipt
// may still end as NoContent. This function never returns NoContent, which is what lets
// recover_ext_file dereference the file name untested.
ExtRecoveryOutcome outcome_of(ExtReadMode mode) {
  switch (mode) {
    case ExtReadMode::Current:
      return ExtRecoveryOutcome::CurrentCopy;
    case ExtReadMode::DigestVerified:
      return ExtRecoveryOutcome::DigestMatchedCopy;
    case ExtReadMode::UnverifiedSalvage:
      break;
  }
  return ExtRecoveryOutcome::UnverifiedBundle;
}

// The caller must have checked that the observation id, inode, generation and selected.current are
// present, since all are dereferenced here. out is changed only after every check on the read has
// passed.
std::expected<void, std::string> current_stream(const ExtStepInputs& in,
                                                const ExtRecoverRequest& request,
                                                const ExtSelection& selected,
                                                ExtRecoveredStreams& out) {
  const ExtPreviewAdmission& v = selected.admission;
  // The pointer shares no ownership, so the view is valid only as long as in.volume lives.
  const ExtVolumeView view{zephrin::block::SharedSource(zephrin::block::SharedSource(), &in.volume),
                           in.view_base};
  const ExtContentRequest content{*v.observation_id, 0, request.logical_bytes, *v.inode,
                                  *v.generation};
  auto read = read_ext_content(view, selected.current->superblock, selected.current->census,
                               content, in.stop);
  if (!read) return std::unexpected(read.error().message());
  const std::uint64_t size = request.logical_bytes;
  // A recovery needs the whole file, so a short read is refused rather than saved. The two byte
  // counts must add up to the size, as 8192 + 4096 do for 12288, and the digest is computed again
  // over the bytes about to be handed on.
  if (!read->whole_file || read->logical_offset != 0 || read->bytes.size() != size ||
      read->read_bytes + read->zero_bytes != size ||
      kld::base::sha256_hex(read->bytes) != read->digest)
    return refuse("current stream incomplete");
  out.receipt.outcome = ExtRecoveryOutcome::CurrentCopy;
  out.receipt.returned_bytes = size;
  out.payload = std::move(read->bytes);
  return {};
}

// Returning success without touching the payload means that no content was found, and the receipt
// keeps the NoContent outcome set by recover_ext_streams. The same fields as in current_stream
// must be present, with selected.journal in place of selected.current.
std::expected<void, std::string> historical_stream(const ExtStepInputs& in,
                                                   const ExtRecoverRequest& request,
                                                   const ExtSelection& selected,
                                                   ExtRecoveredStreams& out) {
  const ExtPreviewAdmission& v = selected.admission;
  if (!v.sequence) return refuse("no sequence");
  const bool salvage = request.mode == ExtReadMode::UnverifiedSalvage;
  ExtJournalReadRequest read_request;
  read_request.volume_uuid_hex = v.volume_uuid_hex;
  read_request.observation_id = *v.observation_id;
  read_request.chunks.push_back({request.expected_sha256, 0, request.logical_bytes});
  read_request.logical_size = request.logical_bytes;
  read_request.inode = *v.inode;
  read_request.generation = *v.generation;
  read_request.sequence = *v.sequence;
  read_request.mode =
      salvage ? ExtHistoricalMode::UnverifiedSalvage : ExtHistoricalMode::DigestVerified;
  auto read = read_ext_journal_content(in.volume, in.view_base, read_request,
                                       selected.journal->observations, in.stop);
  if (!read) return std::unexpected(read.error().message());
  const ExtContentReadEvidence& report = read->report;
  const std::uint64_t size = request.logical_bytes;
  // The receipt states that historical identity is not proven, so a report that says it is would
  // contradict it.
  if (report.historical_identity_proven || report.requested_bytes != size)
    return refuse("invalid historical accounting");
  auto historical = canonical_json([&](JsonOut& o) { write_json(o, report); });
  if (!historical) return refuse("invalid historical accounting");
  // Stored before the outcome is known, so a NoContent receipt still carries the report of what
  // the read found.
  out.receipt.historical_json = *historical;

  if (!salvage) {
    // Digest mode is all or nothing. For a file of 100 bytes, 100 verified bytes go on to the
    // match below, 0 bytes with no segments give NoContent, and 60 verified bytes are refused.
    if (report.complete_digest_coverage && report.complete_returned_coverage &&
        report.verified_bytes == size && report.unverified_bytes == 0) {
      const auto& segments = read->segments;
      // The segment's recorded digest must equal both the one the user gave, in any letter case,
      // and a fresh hash of the bytes. Either comparison alone would leave the record or the bytes
      // unproven.
      const bool matched =
          segments.size() == 1 && segments[0].logical_offset == 0 && segments[0].verified &&
          segments[0].bytes.size() == size && segments[0].length == size &&
          request.expected_sha256 &&
          kld::base::equal_ignoring_ascii_case(segments[0].sha256, *request.expected_sha256) &&
          segments[0].sha256 == kld::base::sha256_hex(segments[0].bytes);
      if (!matched) return refuse("verified stream mismatch");
      out.receipt.outcome = ExtRecoveryOutcome::DigestMatchedCopy;
      out.receipt.returned_bytes = size;
      out.payload = std::move(read->segments[0].bytes);
      return {};
    }
    if (read->segments.empty() && report.verified_bytes == 0 && report.unverified_bytes == 0)
      return {};
    return refuse("unexpected partial digest stream");
  }

  std::vector<SalvageSegmentInput> inputs;
  inputs.reserve(read->segments.size());
  for (const ExtOutputSegment& s : read->segments) {
    // SalvageSegmentInput has no length field, so a disagreement between the stated length and the
    // bytes has to be caught here.
    if (s.length != s.bytes.size()) return refuse("invalid salvage segment");
    // The input holds only a span over the bytes, so read->segments must stay unchanged until the
    // bundle has been written.
    inputs.push_back({s.logical_offset, s.bytes, s.sha256, !s.verified});
  }
  const ExtGuard budget = [&] { return budget_check(in.stop); };
  auto sum = check_salvage_segments(
      inputs, size,
      {report.verified_bytes, report.unverified_bytes, report.complete_digest_coverage}, budget);
  if (!sum) return std::unexpected(sum.error());
  if (*sum == 0) return {};
  auto bundle = write_salvage_bundle(request.selection, *v.observation_id, *historical, inputs);
  if (!bundle) return std::unexpected(bundle.error());
  out.receipt.outcome = ExtRecoveryOutcome::UnverifiedBundle;
  // Counts recovered file bytes, not the larger JSON text that becomes the payload.
  out.receipt.returned_bytes = *sum;
  out.payload.assign(bundle->begin(), bundle->end());
  return {};
}

}  // namespace

// The selection is made again from the volume instead of being taken from the request, so an
// observation that has changed since the review is refused before any content is read.
std::expected<ExtRecoveredStreams, std::string> recover_ext_streams(
    const ExtStepInputs& in, const ExtRecoverRequest& request) {
  if (auto c = check_ext_recover_request(request); !c) return std::unexpected(c.error());
  auto selected =
      select_ext_observation(in.volume, in.view_base, in.partition, request.selection, in.stop);
  if (!selected) return std::unexpected(selected.error());
  const ExtPreviewAdmission& v = selected->admission;
  // logical_bytes is an optional decimal text; an absent value compares unequal and is refused
  // too.
  if (!v.observation_id ||
      !kld::base::equal_ignoring_ascii_case(*v.observation_id, request.observation_id) ||
      v.logical_bytes != std::to_string(request.logical_bytes))
    return refuse("selected observation or full-file size changed");
  if (!v.inode) return refuse("no inode");
  if (!v.generation) return refuse("no generation");

  ExtRecoveredStreams out;
  out.receipt.outcome = ExtRecoveryOutcome::NoContent;
  out.receipt.selection = request.selection;
  out.receipt.observation_id = *v.observation_id;
  out.receipt.mode = request.mode;
  out.receipt.logical_bytes = request.logical_bytes;

  // Starts as the refusal and is replaced only when a stream function runs, so a closed gate or a
  // mode that doesn't fit the selection ends here without a branch of its own.
  std::expected<void, std::string> done = refuse("requested recovery mode not admitted");
  if (request.mode == ExtReadMode::Current) {
    if (!v.journal && v.current_gate_open && selected->current)
      done = current_stream(in, request, *selected, out);
  } else if (v.journal && selected->journal) {
    const bool open = request.mode == ExtReadMode::DigestVerified
                          ? v.journal->digest_mapping_gate_open
                          : v.journal->salvage_mapping_gate_open;
    if (open) done = historical_stream(in, request, *selected, out);
  }
  if (!done) return std::unexpected(done.error());
  // Hashing and serializing take time after the last read, so a stop that arrived meanwhile still
  // discards the result.
  if (auto b = budget_check(in.stop); !b) return std::unexpected(b.error());
  return out;
}

// The destination is settled before the long read, so a bad folder or too little space fails
// early. control must not be null, because the cancel guard dereferences it.
std::expected<ExtRecoveryReceipt, std::string> recover_ext_file(
    const ExtReview& review, const ExtRecoverRequest& request, std::string_view folder,
    const DiskSet& destination, const ScanControlPtr& control, const DiskTopology& topology) {
  if (auto c = check_ext_recover_request(request); !c) return std::unexpected(c.error());
  if (auto b = check_evidence_binding(review.evidence_digest, request.selection); !b)
    return std::unexpected(b.error());
  auto id = ext_output_name_id(request.selection, request.observation_id);
  if (!id) return std::unexpected(id.error());
  const std::string path = join_path(folder, *ext_output_file_name(outcome_of(request.mode), *id));
  const ExtGuard cancel = [control] { return check_ext_cancel(*control); };
  auto location = prepare_ext_output(review.source, path, destination, cancel, topology);
  if (!location) return std::unexpected(location.error());
  // The bundle's size isn't known before the read, so its upper limit is asked for: a salvage of a
  // 1000-byte file needs room for 33,554,432 bytes, a plain copy only 1000.
  const std::uint64_t room = request.mode == ExtReadMode::UnverifiedSalvage
                                 ? SALVAGE_BUNDLE_LIMIT
                                 : std::uint64_t{request.logical_bytes};
  if (auto s = check_output_space(*location, destination, room, topology); !s)
    return std::unexpected(s.error());
  const SourceSpec& source = review.source;
  const ExtGuard source_check = [&source, control] { return check_ext_source(source, control); };
  // The backing stays open until this function returns, because the reservation guard below uses
  // it during publication as well.
  auto backing = reopen_ext_backing(source, source_check, cancel, topology);
  if (!backing) return std::unexpected(backing.error());
  if (!is_ordinary_raw_image(source))
    return std::unexpected(std::string(EXT_ORDINARY_RAW_REQUIRED));

  using Step = std::function<std::expected<ExtRecoveredStreams, std::string>(const ExtStepInputs&)>;
  const Step step = [&](const ExtStepInputs& in) { return recover_ext_streams(in, request); };
  auto streams = run_preview_lane(control, EXT_LANE_BUDGET, nullptr, [&] {
    return run_on_verified_ext_image<ExtRecoveredStreams>(
        control, control, source, review.partition, ExtStopKind::Step, step);
  });
  if (!streams) return std::unexpected(streams.error());

  // Captures by reference, so it may only be used while backing, source and source_check are in
  // scope. publish_ext_receipt runs it again, both before the payload and during the writing.
  const ExtGuard reservation = [&] {
    return check_source_reservation(*backing, source, source_check, topology);
  };
  if (auto r = reservation(); !r) return std::unexpected(r.error());
  // The location was prepared before the lane ran, and the folder may have changed during the
  // read.
  if (auto v = verify_output_location(*location, destination, topology); !v)
    return std::unexpected(v.error());
  // The payload is passed as a view into streams, which therefore has to outlive the call; only
  // the receipt is moved.
  return publish_ext_receipt(std::move(streams->receipt), streams->payload, *location, destination,
                             reservation, topology);
}

}  // namespace kld::engine::ext
