/*
 * Review commands run in two halves: an admit function checks the arguments and resolves the
 * source or review, and a work function then runs on the pool with what was resolved. Before its
 * main engine call, each work function completes the image's recorded identity and has its disks
 * reserved. Reading, restoring and previewing check the source again before they answer. Reading
 * and restoring end by binding shared evidence under the request id, and that id is the review id
 * which previews, saves and recoveries then name. Errors travel as text in std::expected, and the
 * first one ends the command. Cancel and discard have no pool half and compute their answer in the
 * handler itself.
 */
#include "app/command/ext_commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/command/ext_gate.h"
#include "app/command/given_path.h"
#include "app/payloads/ext_replies.h"
#include "app/payloads/ext_requests_decode.h"
#include "engine/ext/review/ext_recovery_steps.h"
#include "engine/ext/review/ext_review.h"
#include "engine/ext/review/ext_session.h"
#include "engine/ext/review/ext_session_steps.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_guard.h"
#include "zephrin/block/fingerprint.h"

namespace kld::app {

namespace ext = engine::ext;

namespace {

// Some of these refusal texts cover more than one cause, so rewording one can touch several paths.
// PREVIEW_SOURCE_CANCELLED, for instance, answers both a source that is not an ordinary RAW image
// and a stopped control, in both preview commands.
constexpr std::string_view INADMISSIBLE_REPORT =
    "EXT metadata review received an inadmissible report";
constexpr std::string_view REVIEW_TOO_LONG = "EXT metadata review exceeds the response limit";
constexpr std::string_view PREVIEW_TOO_LONG = "EXT preview exceeds the response limit";
constexpr std::string_view PREVIEW_SERIALIZATION = "EXT preview response serialization failed";
constexpr std::string_view POSITIVE_PARTITION = "Select a positive partition index";
constexpr std::string_view INVALID_REVIEW_SOURCE = "Invalid EXT metadata review source";
constexpr std::string_view NOT_ORDINARY_RAW =
    "EXT metadata review requires a registered ordinary RAW image";
constexpr std::string_view REVIEW_CANCELLED = "EXT metadata review cancelled";
constexpr std::string_view REVIEW_SOURCE_CHANGED =
    "EXT metadata review source changed or cancelled";
constexpr std::string_view PREVIEW_SOURCE_CANCELLED = "EXT preview source unavailable or cancelled";
constexpr std::string_view PREVIEW_SOURCE_CHANGED = "EXT preview source changed or cancelled";
constexpr std::string_view CURRENT_MISMATCH = "EXT preview current response mismatch";
constexpr std::string_view HISTORICAL_MISMATCH = "EXT preview historical response mismatch";
constexpr std::string_view PREVIEW_NOT_ADMISSIBLE = "EXT preview response is not admissible";
constexpr std::string_view INVALID_DESTINATION = "Invalid EXT destination";
constexpr std::string_view INVALID_RECONNECT = "Invalid EXT session reconnect request";
constexpr std::string_view OPERATION_CANCELLED = "EXT operation cancelled";
// Given both when the two disk sets overlap and when either set is empty, since an unknown disk
// cannot be shown to be different.
constexpr std::string_view DIFFERENT_DISK =
    "EXT recovery and session output require a different physical disk";
constexpr std::string_view SESSION_SOURCE_CANCELLED = "EXT session source unavailable or cancelled";
constexpr std::string_view RECOVERY_SOURCE_CANCELLED =
    "EXT recovery source unavailable or cancelled";
constexpr std::string_view RECONNECT_CHANGED = "EXT session reconnect changed or cancelled";
// Compared with std::string::size(), so it counts bytes. A longer id is refused before the source
// is looked up.
constexpr std::size_t SOURCE_ID_MAX = 26;
// Counted in UTF-16 units although paths arrive here as UTF-8 bytes, so it must not be compared
// with size(); valid_ext_path_text does the counting.
constexpr std::size_t PATH_UTF16_MAX = 32'767;

// std::unexpected converts to std::expected of whatever value type, so this one helper serves
// functions that return nothing, a reservation, a work object or reply text.
std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A topology set in the call's context takes precedence over the system's. Callers keep the
// reference for the whole of their work, so the first and the last disk check of a command ask the
// same topology.
const kld::platform::DiskTopology& topology_of(const CommandCall& call) {
  return call.context->topology ? *call.context->topology : kld::platform::system_disk_topology();
}

template <class T>
std::expected<T, std::string> decode_arg(const CommandCall& call, std::string_view key) {
  // A null pointer means the record is not there under that key and type, and becomes an error
  // naming the key and the command. The record is returned by value, so the pool's lambda can own
  // it.
  const T* arg = call.args.record<T>(key);
  if (!arg) return std::unexpected(invalid_args_text(key, call.args.spec().name, "missing"));
  return *arg;
}

// A RAW image is registered with its path, length and time only; the
// review binds its evidence to the image's backing identity and
// fingerprint, so a copy that lacks them gets them from the image, locked,
// as a scan's opening records them. Whatever the copy already holds is
// kept, and the image's later checks hold it to that.
std::expected<void, std::string> record_raw_identity(engine::SourceSpec& spec) {
  // Complete means a backing identity plus either kind of content proof. A copy with backing and a
  // sampled identity returns here without the image being opened; a copy with only a fingerprint
  // goes on, gains the backing and keeps its fingerprint.
  if (spec.usn_backing && (spec.fingerprint || spec.sampled_identity)) return {};
  auto view = engine::file_view_of_path(spec.path);
  if (!view) return std::unexpected(view.error().message());
  // The lock is held until this function returns, so the backing identity and the fingerprint
  // below are taken from the same locked file. Later steps make their own reservation and do not
  // lean on this lock.
  auto locked = engine::lock_raw_image(spec.path, *view);
  if (!locked) return std::unexpected(locked.error().message());
  if (!spec.usn_backing) spec.usn_backing = locked->identity;
  // A sampled identity stands in for the fingerprint, so the image is fingerprinted only when the
  // copy has neither.
  if (!spec.fingerprint && !spec.sampled_identity) {
    auto fingerprint = zephrin::block::source_fingerprint(*locked->reader);
    if (!fingerprint) return std::unexpected(fingerprint.error().message());
    spec.fingerprint = *fingerprint;
  }
  return {};
}

// The source's disks found again equal the reserved ones, and no stop.
bool disks_unchanged(const engine::SourceSpec& spec, const engine::DiskReservation& reserved,
                     const engine::ScanControlPtr& control,
                     const kld::platform::DiskTopology& topology, std::string* error) {
  auto disks = engine::source_physical_disks(spec, control, topology);
  // Only a failed lookup fills the error. Changed disks or a stop also give false but leave it
  // untouched, and callers then put in their own text, so the string must be empty on entry.
  if (!disks) {
    *error = disks.error();
    return false;
  }
  // The sets must be equal, not merely overlap: disks {1} reserved and {1, 2} found counts as
  // changed. The stop flag is read last, so a cancel that arrives during the lookup is still seen.
  return *disks == engine::ids_of_optional_set(reserved) && !control->is_stopped();
}

std::expected<engine::SourceSpec, std::string> bind_disks(const engine::SourceSpec& spec,
                                                          const engine::DiskReservation& r) {
  // The given spec is left as it was and a bound one is returned. Callers must go on with the
  // returned spec, because later source checks are made against the one that carries its reserved
  // disks.
  auto bound = engine::bind_source_disks(spec, engine::ids_of_optional_set(r));
  if (!bound) return std::unexpected(bound.error().message());
  return std::move(*bound);
}

// The pool's work of an admitted request. Shared, since the pool's work is
// copyable; it runs once, and the admission ends with the work (or with the
// work never run).
template <class Admitted, class Work>
AdmittedWork admitted_work(Admitted admitted, Work work) {
  // The resolved object, with its ticket and any lease, moves to the heap here, so it outlives the
  // admit function and is still there when the pool gets to the work.
  auto held = std::make_shared<Admitted>(std::move(admitted));
  return AdmittedWork([held, work = std::move(work)]() mutable {
    auto result = work(*held);
    // Dropped as soon as the work returns rather than when the pool destroys the callable. The
    // pointer is null afterwards, which is why the work may run only once; it is also why the
    // lambda is mutable.
    held.reset();
    return result;
  });
}

// The evidence reply of an opening command, admitted and measured.
std::expected<std::string, std::string> evidence_reply_text(
    const ext::ExtScanIndex& report, ext::ExtPartitionSelection requested, bool check_partition,
    std::string_view source_id, std::string_view review_id, std::string_view digest) {
  if (auto a = check_ext_report_admission(report, requested, check_partition); !a)
    return std::unexpected(a.error());
  // Encoded only after the report has passed admission, so an inadmissible report is never turned
  // into reply text.
  auto text = encode_ext_evidence_reply({source_id, review_id, digest, report});
  if (!text) return std::unexpected(text.error().message());
  // The size is known only once the text exists, so the limit is measured on the encoded reply and
  // not estimated from the row count.
  if (auto l = check_ext_response_limit(text->size(), REVIEW_TOO_LONG); !l)
    return std::unexpected(l.error());
  return std::move(*text);
}

// ---------------------------------------------------------------------------
// Reading

// The reading of an admitted evidence request, on the pool.
CommandResult read_ext_evidence_work(const CommandCall& call, ResolvedExtSource& resolved,
                                     ext::ExtPartitionSelection partition) {
  const std::string& source_id = call.args.text("sourceId");
  const std::string& request = call.args.text("request");
  const auto& topology = topology_of(call);
  const engine::ScanControlPtr& control = resolved.ticket.control();

  // The kind of source is settled first because the next steps open the spec's path as an image
  // file, which makes sense only for a RAW image.
  if (!is_ordinary_raw_image_source(source_id, resolved.spec)) return refuse(NOT_ORDINARY_RAW);
  if (control->is_stopped()) return refuse(REVIEW_CANCELLED);
  if (auto r = record_raw_identity(resolved.spec); !r) return std::unexpected(r.error());
  // The source is verified once before its disks are reserved and again after the read. The pair
  // brackets the long stretch in which the image could change.
  if (auto v = engine::verify_session_source(resolved.spec, topology); !v)
    return std::unexpected(v.error());
  // The lease is optional; the engine gets a pointer to it or null. The reservation that comes
  // back must stay alive to the end of the function, as the found disks are compared with it after
  // the read.
  auto reserved = engine::verify_source_under_control(
      resolved.spec, resolved.lease ? &*resolved.lease : nullptr, control, topology);
  if (!reserved) return std::unexpected(reserved.error());
  // From here on the bound spec is used in place of the resolved one, so the read, the second
  // verification and the registered-source check all speak of the same disks.
  auto bound = bind_disks(resolved.spec, *reserved);
  if (!bound) return std::unexpected(bound.error());
  auto read = ext::ext_review_metadata_evidence(*bound, partition, control);
  if (!read) return std::unexpected(read.error());
  // The request id is passed as the review id. Partition checking is on, so the report must carry
  // exactly the selection asked for: asking for partition 2 and getting a report for 1 is refused.
  // The text is built now but returned only after the checks below.
  auto reply =
      evidence_reply_text(read->index, partition, true, source_id, request, read->evidence_digest);
  if (!reply) return reply;
  if (auto v = engine::verify_session_source(*bound, topology); !v)
    return std::unexpected(v.error());
  std::string disk_error;
  // An empty error means the disks were found but differ, or a stop was asked for; either way the
  // reply just built is dropped.
  if (!disks_unchanged(*bound, *reserved, control, topology, &disk_error))
    return std::unexpected(disk_error.empty() ? std::string(REVIEW_SOURCE_CHANGED) : disk_error);
  // The source the evidence says it was read from is held to the spec, since later previews and
  // saves compare the source with this same record.
  if (auto c = ext::check_registered_source(read->source, *bound); !c)
    return std::unexpected(c.error());
  // Shared and const: evidence is fixed once made, and later commands on the review read it
  // without being able to alter it.
  auto evidence = std::make_shared<const ExtEvidence>(
      ExtEvidence{read->source, read->evidence_digest, read->partition});
  // Binding comes after every check, so a refusal anywhere above leaves no new review behind. The
  // ticket goes along, tying the binding to the operation that was admitted.
  if (auto b = bind_ext_review(resolved.ticket, source_id,
                               {source_id, request, read->evidence_digest}, evidence);
      !b)
    return std::unexpected(b.error());
  return reply;
}

// Its admission, before the hand-off: a refused request never reaches the
// pool, and an admitted one is registered (so its cancel finds it) before
// its reading starts.
std::expected<AdmittedWork, std::string> admit_read_ext_evidence(const CommandCall& call) {
  const std::string& source_id = call.args.text("sourceId");
  const std::string& request = call.args.text("request");
  // Partitions count from one. Leaving the argument out is allowed, but an explicit 0 is refused
  // and not read as "no choice".
  const std::optional<std::uint64_t> partition_arg = call.args.opt_number("partition");
  if (partition_arg && *partition_arg == 0) return refuse(POSITIVE_PARTITION);
  if (source_id.size() > SOURCE_ID_MAX || !valid_ext_request_id(request))
    return refuse(INVALID_REVIEW_SOURCE);
  // A missing argument stays an empty selection, never index 0. The admission check later compares
  // it as it is, so a report that names a partition does not match a request that named none.
  const ext::ExtPartitionSelection partition =
      partition_arg ? ext::ExtPartitionSelection(static_cast<std::uint32_t>(*partition_arg))
                    : std::nullopt;
  auto resolved = resolve_ext_review_source(call.context->app, source_id, request);
  if (!resolved) return std::unexpected(resolved.error());
  // The call is captured by copy because the work runs after this function has returned; a
  // reference to the parameter would dangle.
  return admitted_work(std::move(*resolved), [call, partition](ResolvedExtSource& admitted) {
    return read_ext_evidence_work(call, admitted, partition);
  });
}

// A preview's reply, sent only within its limit and when, after the unlocked
// read, the source is still the registered one on the same disks and the
// review still the one the request named.
template <class Text>
CommandResult answer_preview(Text text, const ResolvedExtReview& resolved,
                             const engine::DiskReservation& reserved,
                             const engine::ScanControlPtr& control,
                             const kld::platform::DiskTopology& topology) {
  // Takes whatever result type the encoder gives, as long as it tests as a bool and holds the
  // text. The encoder's own error is not passed on; one fixed text replaces it.
  if (!text) return refuse(PREVIEW_SERIALIZATION);
  if (auto l = check_ext_response_limit(text->size(), PREVIEW_TOO_LONG); !l)
    return std::unexpected(l.error());
  // Repeats the comparison made before the engine's read.
  if (auto c = ext::check_registered_source(resolved.evidence->source, resolved.spec); !c)
    return std::unexpected(c.error());
  std::string disk_error;
  if (!disks_unchanged(resolved.spec, reserved, control, topology, &disk_error))
    return std::unexpected(disk_error.empty() ? std::string(PREVIEW_SOURCE_CHANGED) : disk_error);
  // The review is confirmed last, as it may have been discarded or replaced while the read ran. A
  // reply for a review that is no longer current must not go out.
  if (auto c = confirm_ext_review(resolved.ticket, resolved); !c) return std::unexpected(c.error());
  return std::move(*text);
}

// The admission verdict of an admitted request, on the pool.
CommandResult inspect_ext_preview_admission_work(const CommandCall& call,
                                                 const ext::ExtPreviewSelection& selection,
                                                 ResolvedExtReview& resolved) {
  const auto& topology = topology_of(call);
  const engine::ScanControlPtr& control = resolved.ticket.control();

  // Checked before the image is touched, so a bad selection costs no file access.
  if (auto c = ext::check_ext_evidence_selection(selection); !c) return std::unexpected(c.error());
  if (!is_ordinary_raw_image_source(resolved.source_id, resolved.spec) || control->is_stopped())
    return refuse(PREVIEW_SOURCE_CANCELLED);
  if (auto r = record_raw_identity(resolved.spec); !r) return std::unexpected(r.error());
  // Kept until answer_preview has run, which needs this reservation to tell whether the source
  // still sits on the same disks.
  auto reserved = engine::verify_source_under_control(
      resolved.spec, resolved.lease ? &*resolved.lease : nullptr, control, topology);
  if (!reserved) return std::unexpected(reserved.error());
  // The identity must be recorded before this comparison, because the evidence was bound from a
  // spec that already had it.
  if (auto c = ext::check_registered_source(resolved.evidence->source, resolved.spec); !c)
    return std::unexpected(c.error());
  auto admission = ext::ext_metadata_evidence(*resolved.evidence, selection, control);
  if (!admission) return std::unexpected(admission.error());
  return answer_preview(
      encode_ext_admission_reply(resolved.source_id, resolved.review_id, *admission), resolved,
      *reserved, control, topology);
}

// Its admission, before the hand-off (as for the evidence request).
std::expected<AdmittedWork, std::string> admit_inspect_ext_preview_admission(
    const CommandCall& call) {
  auto selection = decode_arg<ext::ExtPreviewSelection>(call, "selection");
  if (!selection) return std::unexpected(selection.error());
  // The selection goes into the lookup together with the two ids, so the review is resolved for
  // the evidence the caller chose and not just by its name.
  auto resolved = check_and_resolve_ext_review(call.context->app, call.args.text("sourceId"),
                                               call.args.text("reviewId"), *selection,
                                               call.args.text("request"));
  if (!resolved) return std::unexpected(resolved.error());
  return admitted_work(std::move(*resolved),
                       [call, selection = *selection](ResolvedExtReview& admitted) {
                         return inspect_ext_preview_admission_work(call, selection, admitted);
                       });
}

// The engine's read held to the request: a current range exactly as asked,
// a historical one that claims no identity, and no more bytes than asked.
std::expected<void, std::string> check_preview_read(const ext::ExtPreviewRead& read,
                                                    const ext::ExtPreviewRequest& query,
                                                    std::uint64_t offset) {
  // A current read is judged first. If both kinds were present, only the current rules would apply
  // here, but the byte count below would add up both.
  if (read.current) {
    const ext::ExtContentRead& c = *read.current;
    // Bytes read and zero bytes must together fill the range. For a length of 4096, 4000 read and
    // 96 zero with 4096 bytes returned passes; 4000 read and 0 zero is a mismatch, so a short read
    // cannot pass as a full one.
    if (query.mode != ext::ExtReadMode::Current || c.logical_offset != offset ||
        c.bytes.size() != query.length || c.read_bytes + c.zero_bytes != query.length)
      return refuse(CURRENT_MISMATCH);
  } else if (read.historical) {
    // The requested size must be echoed exactly, though the segments may hold less than that, as
    // parts of an old file can be gone. A claim of proven identity is refused outright.
    if (read.historical->report.historical_identity_proven ||
        read.historical->report.requested_bytes != query.length)
      return refuse(HISTORICAL_MISMATCH);
  } else {
    return refuse(PREVIEW_NOT_ADMISSIBLE);
  }
  // Sums what is really carried, not what the report says. For a length of 4096, segments of 1024
  // and 2048 bytes give 3072 and pass; 4097 bytes in all would be refused.
  std::uint64_t returned = 0;
  if (read.current) returned = read.current->bytes.size();
  if (read.historical)
    for (const auto& s : read.historical->segments) returned += s.bytes.size();
  if (returned > query.length) return refuse(PREVIEW_NOT_ADMISSIBLE);
  // The verdict's own admission flags are never granted (its writer writes
  // them false), so nothing more is asked of it here.
  return {};
}

// The range of an admitted request, on the pool.
CommandResult read_ext_preview_range_work(const CommandCall& call,
                                          const ext::ExtPreviewRequest& query,
                                          ResolvedExtReview& resolved) {
  const auto& topology = topology_of(call);
  const engine::ScanControlPtr& control = resolved.ticket.control();

  if (auto c = ext::check_ext_preview_request(query); !c) return std::unexpected(c.error());
  // The offset arrives as text and is parsed here to a number, so that check_preview_read can
  // compare it with the offset the engine reports.
  auto offset = ext::parse_logical_offset(query.logical_offset);
  if (!offset) return std::unexpected(ext::ext_preview_refusal(offset.error()));
  if (!is_ordinary_raw_image_source(resolved.source_id, resolved.spec) || control->is_stopped())
    return refuse(PREVIEW_SOURCE_CANCELLED);
  if (auto r = record_raw_identity(resolved.spec); !r) return std::unexpected(r.error());
  auto reserved = engine::verify_source_under_control(
      resolved.spec, resolved.lease ? &*resolved.lease : nullptr, control, topology);
  if (!reserved) return std::unexpected(reserved.error());
  if (auto c = ext::check_registered_source(resolved.evidence->source, resolved.spec); !c)
    return std::unexpected(c.error());
  auto read = ext::ext_preview_metadata_evidence(*resolved.evidence, query, control);
  if (!read) return std::unexpected(read.error());
  // The engine's result is held to the request before any reply is built from it.
  if (auto c = check_preview_read(*read, query, *offset); !c) return std::unexpected(c.error());
  return answer_preview(encode_ext_preview_range_reply(ext_preview_range_reply(
                            resolved.source_id, resolved.review_id, query.mode, *read)),
                        resolved, *reserved, control, topology);
}

// Its admission, before the hand-off (as for the evidence request).
std::expected<AdmittedWork, std::string> admit_read_ext_preview_range(const CommandCall& call) {
  auto query = decode_arg<ext::ExtPreviewRequest>(call, "query");
  if (!query) return std::unexpected(query.error());
  // The range is checked before the review is resolved, so a malformed query is refused without an
  // operation being begun.
  if (auto c = ext::check_ext_preview_request(*query); !c) return std::unexpected(c.error());
  auto resolved = check_and_resolve_ext_review(call.context->app, call.args.text("sourceId"),
                                               call.args.text("reviewId"), query->selection,
                                               call.args.text("request"));
  if (!resolved) return std::unexpected(resolved.error());
  return admitted_work(std::move(*resolved), [call, query = *query](ResolvedExtReview& admitted) {
    return read_ext_preview_range_work(call, query, admitted);
  });
}

// ---------------------------------------------------------------------------
// Writing

// The output folder of a review's file, once the review and its source
// passed: the image's identity recorded, the folder on another disk and
// reserved, and the source still the one the review was read from.
std::expected<PreparedExtOutput, std::string> prepare_review_output(const CommandCall& call,
                                                                    ResolvedExtReview& resolved) {
  if (auto r = record_raw_identity(resolved.spec); !r) return std::unexpected(r.error());
  // The false marks the location as a folder to write into and not as a session file. Identity was
  // recorded just before, as the preparation verifies the source by its spec.
  auto prepared = prepare_ext_command_output(resolved.spec, call.args.text("folder"), false,
                                             resolved.lease ? &*resolved.lease : nullptr,
                                             resolved.ticket.control(), topology_of(call));
  if (!prepared) return prepared;
  // Compares the prepared spec, which carries the disks just reserved, and not the resolved one.
  // On a mismatch the prepared output goes out of scope unused.
  if (auto c = ext::check_registered_source(resolved.evidence->source, prepared->spec); !c)
    return std::unexpected(c.error());
  return prepared;
}

// The session file of an admitted request, on the pool.
CommandResult save_ext_review_session_work(const CommandCall& call, ResolvedExtReview& resolved) {
  const std::string& folder = call.args.text("folder");
  const engine::ScanControlPtr& control = resolved.ticket.control();
  // Time may pass between admission and the pool starting the work, so the review is confirmed
  // again before anything is prepared or written.
  if (auto c = confirm_ext_review(resolved.ticket, resolved); !c) return std::unexpected(c.error());
  if (!is_ordinary_raw_image_source(resolved.source_id, resolved.spec) || control->is_stopped())
    return refuse(SESSION_SOURCE_CANCELLED);
  auto prepared = prepare_review_output(call, resolved);
  if (!prepared) return std::unexpected(prepared.error());
  // The writer gets the output disks found during preparation along with the folder text.
  // `prepared` must stay in scope until the write returns, as it owns both reservations.
  auto receipt = ext::write_ext_session(*resolved.evidence, folder,
                                        engine::ids_of_optional_set(prepared->output_reservation),
                                        control, topology_of(call));
  if (!receipt) return std::unexpected(receipt.error());
  auto text = encode_ext_review_session_reply(resolved.source_id, resolved.review_id, *receipt);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// Its admission, before the hand-off: the review found and the operation
// begun, so that a cancel sent with the request finds it.
std::expected<AdmittedWork, std::string> admit_save_ext_review_session(const CommandCall& call) {
  // The EXT rule for a path's text comes first: an empty folder is an
  // invalid destination here, as it is for the other EXT outputs.
  if (!valid_ext_path_text(call.args.text("folder"))) return refuse(INVALID_DESTINATION);
  // The general rule for command paths comes on top of the EXT text rule; both must pass before
  // the review is resolved.
  if (auto c = check_command_path(call.args.text("folder")); !c) return std::unexpected(c.error());
  // Saving concerns the whole review and not one selected row, so the evidence digest is given
  // directly where the preview and recovery commands give a selection.
  auto resolved =
      resolve_ext_review(call.context->app, call.args.text("sourceId"), call.args.text("reviewId"),
                         call.args.text("evidenceDigest"), call.args.text("request"));
  if (!resolved) return std::unexpected(resolved.error());
  return admitted_work(std::move(*resolved), [call](ResolvedExtReview& admitted) {
    return save_ext_review_session_work(call, admitted);
  });
}

// The recovery of an admitted request, on the pool.
CommandResult recover_ext_review_file_work(const CommandCall& call,
                                           const ext::ExtRecoverRequest& query,
                                           ResolvedExtReview& resolved) {
  const std::string& folder = call.args.text("folder");
  const engine::ScanControlPtr& control = resolved.ticket.control();
  if (auto c = confirm_ext_review(resolved.ticket, resolved); !c) return std::unexpected(c.error());
  if (auto c = ext::check_ext_recover_request(query); !c) return std::unexpected(c.error());
  if (!is_ordinary_raw_image_source(resolved.source_id, resolved.spec) || control->is_stopped())
    return refuse(RECOVERY_SOURCE_CANCELLED);
  // The same preparation as for the session file, so a recovered file is never written to a disk
  // that also holds the source image.
  auto prepared = prepare_review_output(call, resolved);
  if (!prepared) return std::unexpected(prepared.error());
  auto receipt = ext::recover_ext_file(*resolved.evidence, query, folder,
                                       engine::ids_of_optional_set(prepared->output_reservation),
                                       control, topology_of(call));
  if (!receipt) return std::unexpected(receipt.error());
  auto text = encode_ext_recover_reply(resolved.source_id, resolved.review_id, *receipt);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// Its admission, before the hand-off (as for the session file).
std::expected<AdmittedWork, std::string> admit_recover_ext_review_file(const CommandCall& call) {
  // The query is checked before the folder, so a request wrong in both is answered with the
  // query's error.
  auto query = decode_arg<ext::ExtRecoverRequest>(call, "query");
  if (!query) return std::unexpected(query.error());
  if (auto c = ext::check_ext_recover_request(*query); !c) return std::unexpected(c.error());
  if (!valid_ext_path_text(call.args.text("folder"))) return refuse(INVALID_DESTINATION);
  if (auto c = check_command_path(call.args.text("folder")); !c) return std::unexpected(c.error());
  auto resolved = check_and_resolve_ext_review(call.context->app, call.args.text("sourceId"),
                                               call.args.text("reviewId"), query->selection,
                                               call.args.text("request"));
  if (!resolved) return std::unexpected(resolved.error());
  return admitted_work(std::move(*resolved), [call, query = *query](ResolvedExtReview& admitted) {
    return recover_ext_review_file_work(call, query, admitted);
  });
}

// The restored review of an admitted request, on the pool.
CommandResult restore_ext_review_session_work(const CommandCall& call,
                                              ResolvedExtSource& resolved) {
  const std::string& source_id = call.args.text("sourceId");
  const std::string& path = call.args.text("path");
  const std::string& request = call.args.text("request");
  const auto& topology = topology_of(call);
  const engine::ScanControlPtr& control = resolved.ticket.control();

  if (!is_ordinary_raw_image_source(source_id, resolved.spec) || control->is_stopped())
    return refuse(SESSION_SOURCE_CANCELLED);
  if (auto r = record_raw_identity(resolved.spec); !r) return std::unexpected(r.error());
  // Here the location is a session file to read, marked by the true, yet it goes through the
  // output preparation. A session file lying on the same disk as the image is therefore refused,
  // just as an output folder would be.
  auto prepared = prepare_ext_command_output(
      resolved.spec, path, true, resolved.lease ? &*resolved.lease : nullptr, control, topology);
  if (!prepared) return std::unexpected(prepared.error());
  auto restored = ext::restore_ext_session(
      prepared->spec, path, engine::ids_of_optional_set(prepared->output_reservation), control,
      topology);
  if (!restored) return std::unexpected(restored.error());
  // No partition is asked for when restoring, so the check is off and the session's own index is
  // passed just to fill the parameter. All other admission rules still apply to the restored
  // report.
  auto reply = evidence_reply_text(restored->index, restored->index.partition_index, false,
                                   source_id, request, restored->evidence_digest);
  if (!reply) return reply;
  // A session file may have been saved from another image, so its source must match the registered
  // one before its evidence can be bound.
  if (auto c = ext::check_registered_source(restored->source, prepared->spec); !c)
    return std::unexpected(c.error());
  if (control->is_stopped()) return refuse(RECONNECT_CHANGED);
  auto disks = engine::source_physical_disks(prepared->spec, control, topology);
  if (!disks) return std::unexpected(disks.error());
  // Compared with the source's reservation and not the output's; the prepared object holds both,
  // and mixing them up would refuse every restore.
  if (*disks != engine::ids_of_optional_set(prepared->source_reservation))
    return refuse(RECONNECT_CHANGED);
  auto evidence = std::make_shared<const ExtEvidence>(
      ExtEvidence{restored->source, restored->evidence_digest, restored->partition});
  // The restored review is bound under this request's id, not one taken from the session file, so
  // later commands must name the new id.
  if (auto b = bind_ext_review(resolved.ticket, source_id,
                               {source_id, request, restored->evidence_digest}, evidence);
      !b)
    return std::unexpected(b.error());
  return reply;
}

// Its admission, before the hand-off (as for the evidence request, whose
// review it replaces).
std::expected<AdmittedWork, std::string> admit_restore_ext_review_session(const CommandCall& call) {
  const std::string& source_id = call.args.text("sourceId");
  const std::string& request = call.args.text("request");
  // One text answers a bad source id, request id or path text alike. The source is not looked up
  // until all three pass.
  if (source_id.size() > SOURCE_ID_MAX || !valid_ext_request_id(request) ||
      !valid_ext_path_text(call.args.text("path")))
    return refuse(INVALID_RECONNECT);
  if (auto c = check_command_path(call.args.text("path")); !c) return std::unexpected(c.error());
  auto resolved = resolve_ext_review_source(call.context->app, source_id, request);
  if (!resolved) return std::unexpected(resolved.error());
  return admitted_work(std::move(*resolved), [call](ResolvedExtSource& admitted) {
    return restore_ext_review_session_work(call, admitted);
  });
}

// ---------------------------------------------------------------------------
// Cancel and discard

CommandResult cancel_ext_evidence_command(const CommandCall& call) {
  // False is a successful answer here, not an error, and goes out as the bare word. A cancel names
  // the request id, while a discard below names the review id.
  auto r = cancel_ext_evidence(call.context->app, call.args.text("request"));
  if (!r) return std::unexpected(r.error());
  return std::string(*r ? "true" : "false");
}

CommandResult discard_ext_evidence_command(const CommandCall& call) {
  auto r = discard_ext_evidence(call.context->app, call.args.text("reviewId"));
  if (!r) return std::unexpected(r.error());
  return std::string(*r ? "true" : "false");
}

}  // namespace

std::expected<void, std::string> check_ext_report_admission(const ext::ExtScanIndex& report,
                                                            ext::ExtPartitionSelection requested,
                                                            bool check_partition) {
  // Admission flags in a report must all be false: this is a guard against a report that grants
  // itself rights, not a place where rights are given. Every failure ends in the same text, so the
  // conditions can be gathered into one flag.
  bool ok = report.schema == 1 && (!check_partition || report.partition_index == requested) &&
            report.rows.size() <= ext::EXT_SCAN_ROW_LIMIT && !report.history_complete &&
            !report.allocation_scan_admitted && !report.payload_read_admitted &&
            !report.preview_admitted && !report.recover_admitted && !report.session_admitted;
  // A single row claiming proven identity, recoverability or payload access fails the whole
  // report. With no rows the loop leaves the verdict as it was, so an empty report can be
  // admitted.
  for (const ext::ExtScanRow& row : report.rows)
    ok = ok && !row.historical_identity_proven && !row.recoverable && !row.payload_read_admitted;
  // The census and the journal are optional and their absence is accepted. When present, the
  // census may carry counts but no candidates or historical assessment, and a journal ring no file
  // mappings.
  if (report.owner_census)
    ok = ok && !report.owner_census->payload_read_admitted &&
         report.owner_census->candidates.empty() && !report.owner_census->historical_assessment;
  if (report.journal && report.journal->ring) ok = ok && !report.journal->ring->file_mappings;
  if (!ok) return refuse(INADMISSIBLE_REPORT);
  return {};
}

std::expected<void, std::string> check_ext_response_limit(std::size_t bytes,
                                                          std::string_view too_long) {
  if (bytes > EXT_RESPONSE_LIMIT) return refuse(too_long);
  return {};
}

bool valid_ext_path_text(std::string_view path) {
  if (path.empty()) return false;
  // Counts UTF-16 units without converting the text, so no second buffer is needed.
  std::size_t units = 0;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and the
  // 0xF0 test would never hold.
  for (unsigned char c : path) {
    if (c == 0) return false;
    // Continuation bytes add nothing. The bytes C3 A9 count one unit, for C3 alone; F0 9F 98 80
    // count two, both added at F0, matching the surrogate pair needed in UTF-16.
    if ((c & 0xC0) != 0x80) ++units;  // one unit per code point
    if (c >= 0xF0) ++units;           // and a second for those past U+FFFF
  }
  return units <= PATH_UTF16_MAX;
}

std::expected<engine::DiskReservation, std::string> check_ext_output_disk(
    const engine::DiskSet& output, const engine::DiskReservation& source) {
  const engine::DiskSet source_disks = engine::ids_of_optional_set(source);
  if (output.empty() || source_disks.empty()) return refuse(DIFFERENT_DISK);
  // One shared disk is enough to refuse: output {2, 3} against source {1, 3} fails at 3. This runs
  // before the lock below, so a disk the source already holds is never asked for a second time.
  for (std::uint32_t d : output)
    if (source.holds_disk(d)) return refuse(DIFFERENT_DISK);
  auto reserved = engine::lock_physical_disk(output, nullptr);
  if (!reserved) return std::unexpected(reserved.error().message());
  return std::move(*reserved);
}

std::expected<PreparedExtOutput, std::string> prepare_ext_command_output(
    const engine::SourceSpec& spec, std::string_view location, bool session_file,
    const engine::DiskReservation* lease, const engine::ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  if (control->is_stopped()) return refuse(OPERATION_CANCELLED);
  // The source comes first: its reservation is what the output's disks are compared with, so the
  // order cannot be turned round.
  auto source = engine::verify_source_under_control(spec, lease, control, topology);
  if (!source) return std::unexpected(source.error());
  auto bound = bind_disks(spec, *source);
  if (!bound) return std::unexpected(bound.error());
  // The callback lets the probe notice a cancel while it works. It captures the control pointer by
  // value, so it does not depend on this function's parameter.
  auto output = ext::ext_preflight_probe(
      location, session_file, [control] { return ext::check_ext_cancel(*control); }, topology);
  if (!output) return std::unexpected(output.error());
  auto reserved = check_ext_output_disk(*output, *source);
  if (!reserved) return std::unexpected(reserved.error());
  // Both reservations move to the caller together with the bound spec, and the caller must keep
  // the whole object until its reading or writing is done.
  return PreparedExtOutput{std::move(*bound), std::move(*source), std::move(*reserved)};
}

// Handlers given to wire_admitted return work for the pool, while those given to wire return the
// reply itself. A command that takes a ticket belongs with the first kind, so that it is
// registered before its work starts.
void wire_ext_commands(Dispatcher& dispatcher) {
  dispatcher.wire_admitted("read_ext_evidence", admit_read_ext_evidence);
  dispatcher.wire_admitted("inspect_ext_preview_admission", admit_inspect_ext_preview_admission);
  dispatcher.wire_admitted("read_ext_preview_range", admit_read_ext_preview_range);
  dispatcher.wire_admitted("save_ext_review_session", admit_save_ext_review_session);
  dispatcher.wire_admitted("restore_ext_review_session", admit_restore_ext_review_session);
  dispatcher.wire_admitted("recover_ext_review_file", admit_recover_ext_review_file);
  dispatcher.wire("cancel_ext_evidence", cancel_ext_evidence_command);
  dispatcher.wire("discard_ext_evidence", discard_ext_evidence_command);
}

}  // namespace kld::app
