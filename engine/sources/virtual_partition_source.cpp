/*
 * Turns a partition candidate from a search into a source that can be reopened, and reopens such
 * sources. Both ways reread the parent through a limited reader, compare its fingerprint and
 * rebuild the view by evaluating the partition again, so a stored claim is never used on its word
 * alone. The descriptor carries what a later open compares: path, backing identity, disks,
 * fingerprints and the claim. Cancels are polled between steps, and failures come back as text.
 */
#include "engine/sources/virtual_partition_source.h"

#include "engine/source_records/source_checks.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/same_path.h"
#include "engine/sources/session_verify.h"
#include "platform/file_status.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/block/read.h"

namespace kld::engine {

namespace {

using zephrin::block::SharedSource;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

zephrin::block::BlockGeometry block_geometry(const BlockGeometryRecord& g) {
  zephrin::block::BlockGeometry out;
  out.logical_sector_size = g.logical_sector_size;
  out.physical_sector_size = g.physical_sector_size;
  // A record without an alignment becomes alignment 0.
  out.alignment = g.alignment.value_or(0);
  return out;
}

std::shared_ptr<const BoundedPartitionReader> reread_reader(SharedSource parent,
                                                            const ScanControlPtr& derived) {
  // Gives reopening and selection the same time limit and budget, set on the one reader that their
  // fingerprints and evaluation use.
  return new_bounded_partition_reader(std::move(parent), VIRTUAL_REREAD_SECONDS,
                                      VIRTUAL_REREAD_BUDGET, derived);
}

}  // namespace

std::expected<SharedSource, std::string> reopen_view_from_claim(const SharedSource& reader,
                                                                const ViewClaim& claim,
                                                                const ScanControlPtr& control) {
  if (auto v = validate_view_claim(claim); !v) return std::unexpected(v.error().message());
  // Compared before the evaluation, so a parent of another size or sector layout is reported as a
  // geometry change and not as changed evidence.
  if (reader->len() != claim.parent_length || geometry_record(reader->geometry()) != claim.geometry)
    return fail(VIRTUAL_GEOMETRY_CHANGED);
  auto again =
      evaluate_partition_candidate(reader, claim.start, claim.boot_offset, claim.length, control);
  if (!again) return fail(VIRTUAL_EVIDENCE_UNAVAILABLE);
  // An evaluation can succeed without a claim, so its presence is tested before the comparison.
  // The whole claim must be equal, not just its start and length.
  if (!again->candidate.claim || *again->candidate.claim != claim)
    return fail(VIRTUAL_EVIDENCE_CHANGED);
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  // The repairs come from the fresh evaluation, since the claim itself is only compared.
  return apply_view_repairs(reader, claim.start, claim.length, again->patch);
}

std::expected<void, std::string> verify_virtual_partition_backing(
    const VirtualDescriptor& d, const SourceSpec& spec,
    const kld::platform::DiskTopology& topology) {
  if (auto c = check_virtual_descriptor(d, spec); !c) return std::unexpected(c.error().message());
  auto st = kld::platform::status_of_path(d.parent_path, /*follow=*/true);
  if (!st) return std::unexpected(st.error().with_code());
  auto canonical = canonical_file_path(d.parent_path);
  if (!canonical) return std::unexpected(canonical.error());
  // The path must still be its own canonical form; one that now leads elsewhere through a linked
  // directory is treated as a changed backing.
  if (!same_path(*canonical, d.parent_path)) return fail(VIRTUAL_BACKING_CHANGED);
  // The status above follows links and describes the target, so only this second look shows that
  // the last part of the path is itself a link.
  auto link = kld::platform::status_of_path(d.parent_path, /*follow=*/false);
  if (!link) return std::unexpected(link.error().with_code());
  if (st->kind == kld::platform::FileKind::Directory ||
      link->kind == kld::platform::FileKind::Symlink || spec.len != st->size ||
      spec.modified != kld::platform::file_time_100ns(st->mtime))
    return fail(VIRTUAL_BACKING_CHANGED);
  // The file can look the same while the disks beneath it differ, so the set is compared
  // separately.
  auto disks = physical_disk_identity(spec, topology);
  if (!disks) return std::unexpected(disks.error());
  if (*disks != d.disks) return fail(VIRTUAL_BACKING_CHANGED);
  if (auto u = verify_raw_usn_identity(d.parent_path, d.backing); !u)
    return std::unexpected(u.error().message());
  return {};
}

std::expected<SharedSource, std::string> open_virtual_partition_reader(
    const VirtualDescriptor& d, const SourceSpec& spec, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  // The checks below go from cheap to costly: path and file status, identity under the lock,
  // parent fingerprint, fresh evaluation, view fingerprint. Each has its own failure text, so the
  // order decides which change is reported when several apply.
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  if (auto v = verify_virtual_partition_backing(d, spec, topology); !v)
    return std::unexpected(v.error());
  // Held until the function returns, so the reads below all run while this thread is registered
  // with the caller's control.
  const IoThreadRegistration registration = register_io_thread(control);
  auto view = file_view_of_path(d.parent_path);
  if (!view) return std::unexpected(view.error().message());
  auto locked = lock_raw_parent(d.parent_path, *view, block_geometry(d.view.geometry));
  if (!locked) return std::unexpected(locked.error().message());
  // The path was checked before the lock was taken, and the file could have been replaced in
  // between. The identity and length seen under the lock are therefore compared again.
  if (locked->identity != d.backing || locked->reader->len() != d.view.parent_length)
    return fail(VIRTUAL_BACKING_FILE_CHANGED);
  auto parent = std::make_shared<const LockedParentReader>(std::move(*locked));
  // The limited reader and the evaluation share this derived control, while the last cancel check
  // asks the caller's own.
  const ScanControlPtr derived = derive_scan_control(control);
  auto bounded = reread_reader(parent, derived);
  auto parent_fp = zephrin::block::source_fingerprint(*bounded);
  if (!parent_fp) return std::unexpected(parent_fp.error().message());
  if (*parent_fp != d.parent_fingerprint) return fail(VIRTUAL_PARENT_FINGERPRINT_CHANGED);
  auto reopened = reopen_view_from_claim(bounded, d.view, derived);
  if (!reopened) return std::unexpected(reopened.error());
  auto view_fp = zephrin::block::source_fingerprint(**reopened);
  if (!view_fp) return std::unexpected(view_fp.error().message());
  if (*view_fp != d.view_fingerprint) return fail(VIRTUAL_FINGERPRINT_CHANGED);
  // This view reads through the limited reader, so it serves only for checking. The source handed
  // back is built below on the locked parent, without that reader's limits.
  reopened->reset();
  std::optional<std::vector<std::uint8_t>> repair;
  // Reopening returned a view but not its repair bytes, so they are read again from the locked
  // parent and must match the digest in the claim. With patch_bytes 0, repair stays empty.
  if (d.view.patch_bytes != 0) {
    auto bytes = zephrin::block::read_vec_at(*parent, d.view.boot_offset, d.view.patch_bytes);
    if (!bytes) return std::unexpected(bytes.error().message());
    if (kld::base::sha256(*bytes) != d.view.boot_digest) return fail(VIRTUAL_BACKUP_CHANGED);
    repair = std::move(*bytes);
  }
  // Repeated because the rereads take time, during which the path, the file's status or the disks
  // may have changed.
  if (auto v = verify_virtual_partition_backing(d, spec, topology); !v)
    return std::unexpected(v.error());
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  return apply_view_repairs(parent, d.view.start, d.view.length, repair);
}

std::expected<SourceSpec, std::string> select_lost_partition_candidate(
    const PartitionSearchOutcome& outcome, std::size_t index, bool acknowledge_conflict,
    bool include_live, const DiskSet& locked_disks, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  // An empty set is refused first, since two empty sets would compare equal and pass without any
  // disk being locked.
  if (locked_disks.empty() || outcome.spec.disks != locked_disks)
    return fail(VIRTUAL_REQUIRES_RESERVATION);
  // The set in the outcome dates from the search, so it is worked out again from the topology
  // given now.
  auto disks = physical_disk_identity(outcome.spec, topology);
  if (!disks) return std::unexpected(disks.error());
  if (*disks != locked_disks) return fail(VIRTUAL_REQUIRES_RESERVATION);
  // A search that ended in one of these two ways offers no candidate for selection, even if it had
  // found some; other stop reasons let the list be used.
  const DeepStopReason stop = outcome.report.stop;
  if (stop == DeepStopReason::Cancelled || stop == DeepStopReason::ReadError)
    return fail(SEARCH_MUST_BE_REPEATED);
  if (index >= outcome.report.candidates.size()) return fail(CANDIDATE_UNAVAILABLE);
  const PartitionCandidate& candidate = outcome.report.candidates[index];
  // Tested before the claim, so a conflicting candidate that also lacks a claim first asks for the
  // acknowledgement.
  if (candidate_in_conflict(candidate) && !acknowledge_conflict) return fail(ACKNOWLEDGE_CONFLICT);
  if (!candidate.claim) return fail(CANDIDATE_NOT_VERIFIED);

  const IoThreadRegistration registration = register_io_thread(control);
  const ScanControlPtr derived = derive_scan_control(control);
  auto bounded = reread_reader(outcome.parent_reader, derived);
  auto parent_fp = zephrin::block::source_fingerprint(*bounded);
  if (!parent_fp) return std::unexpected(parent_fp.error().message());
  // The claim describes the parent as it was searched; if those bytes have changed, the selection
  // stops before evaluating it.
  if (*parent_fp != outcome.parent_fingerprint) return fail(VIRTUAL_PARENT_CHANGED);
  auto view = reopen_view_from_claim(bounded, *candidate.claim, derived);
  if (!view) return std::unexpected(view.error());
  auto view_fp = zephrin::block::source_fingerprint(**view);
  if (!view_fp) return std::unexpected(view_fp.error().message());

  auto descriptor = std::make_shared<VirtualDescriptor>();
  descriptor->parent_path = outcome.spec.path;
  descriptor->backing = outcome.backing;
  descriptor->disks = locked_disks;
  descriptor->parent_fingerprint = outcome.parent_fingerprint;
  // There is no earlier view fingerprint to compare with here. This one becomes the value that
  // open_virtual_partition_reader later demands.
  descriptor->view_fingerprint = *view_fp;
  descriptor->view = *candidate.claim;
  descriptor->include_live = include_live;
  // The copy keeps the parent's path, length and modification time, which the backing check
  // compares with the file, while the fingerprint becomes the view's.
  SourceSpec spec = outcome.spec;
  spec.virtual_partition = std::move(descriptor);
  spec.fingerprint = *view_fp;
  // Both values were copied from the parent's spec and do not describe the view, so they are
  // cleared.
  spec.sampled_identity.reset();
  spec.fingerprint_error.reset();
  spec.volume = true;
  spec.virtual_reconnect_verified = true;
  // The finished spec must pass the session's own check before it is returned, so a selection that
  // could not be verified fails here.
  if (auto v = verify_session_source(spec, topology); !v) return std::unexpected(v.error());
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  return spec;
}

}  // namespace kld::engine
