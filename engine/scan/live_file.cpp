/*
 * Finds a file that still exists on a volume and proves where its bytes lie before handing out a
 * stream over them. resolve_live_file chooses a resolver by the kind of object id; the resolver
 * reads the entry afresh from the volume, demands a complete layout that fits the file's size, and
 * returns candidate, extents and stream together. Doubt is answered with a refusal, never with a
 * partial layout. reopen_live_file runs the same resolution for a stored candidate and accepts the
 * result only if the identity and size have not changed.
 */
#include "engine/scan/live_file.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "engine/scan/metadata_walk.h"
#include "zephrin/exfat/bitmap.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/undelete.h"
#include "zephrin/fat/candidates.h"
#include "zephrin/fat/table.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/undelete.h"

namespace kld::engine {

using zephrin::fs::Extent;
using zephrin::fs::FsResult;

namespace {

// Failed checks share this one error, so a caller cannot tell which check refused. Errors met
// while reading file system structures are converted and passed on instead.
FsError live_fail() { return FsError::not_found(LIVE_FAIL); }

// Saturates instead of wrapping, so an absurd set of extents cannot wrap round to the expected
// file size.
std::uint64_t extent_sum(const std::vector<Extent>& extents) {
  std::uint64_t sum = 0;
  for (const Extent& e : extents) sum = kld::base::saturating_add(sum, e.length);
  return sum;
}

// Common last step for FAT and exFAT, to be called only once the extents have passed their checks.
// Both formats come here without resident data or holes, hence the two false arguments.
VerifiedLiveFile extent_file(RecoveryCandidate candidate, std::vector<Extent> extents,
                             const zephrin::block::SharedSource& source, std::uint64_t length,
                             std::uint64_t clusters) {
  candidate = mark_layout_verified(mark_live_metadata(std::move(candidate)), extents, clusters,
                                   false, false);
  // The reader must be built before the extents are moved into the result on the next line.
  auto stream = zephrin::fs::new_extent_reader(source, extents, length);
  return VerifiedLiveFile{std::move(candidate), std::move(extents), std::move(stream), length};
}

// Hands the parent folders to the walk as its filter. Both callers still test each listed path
// with path_starts_with, so the result does not rest on the filter alone.
zephrin::fs::WalkFilter lookup_filter(const std::vector<std::string>& parents) {
  return zephrin::fs::WalkFilter{parents, false};
}

// Identifies the file by the offset of its directory entry, then requires its cluster chain to be
// exactly as long as its size demands. The name is not compared here; reopen_live_file does that
// against the stored candidate.
FsResult<VerifiedLiveFile> resolve_fat(const std::vector<std::string>& parents,
                                       const zephrin::fat::FatCandidateSource& source,
                                       std::uint64_t offset) {
  const zephrin::fat::FatVolume& volume = source.volume();
  auto walk = zephrin::fat::fat_tree_walk(volume, lookup_filter(parents), nullptr);
  std::optional<zephrin::fat::FatWalkEntry> found;
  while (auto step = walk.next()) {
    auto* listed = std::get_if<zephrin::fat::FatTreeWalk::Listed>(&*step);
    if (listed == nullptr) continue;  // unreadable folders off the path do not matter
    const zephrin::fat::FatDirEntry& e = listed->entry;
    // An entry that is not deleted itself can still sit under a deleted folder, and such a file
    // does not count as live.
    if (e.deleted || listed->under_deleted || e.is_directory() || e.entry_offset != offset ||
        !path_starts_with(listed->path, parents, parents.size()))
      continue;
    // e refers to the entry moved from here, so it must not be used after this line.
    found = zephrin::fat::FatWalkEntry{std::move(listed->entry), std::move(listed->path), false};
    break;
  }
  if (!found) return std::unexpected(live_fail());
  const std::uint64_t size = found->entry.size;
  const std::uint64_t cs = volume.boot.cluster_step();
  // Rounds up without adding to size first, which could overflow. With 4096-byte clusters a size
  // of 10000 gives 2 + 1 = 3, and 8192 gives 2.
  const std::uint64_t clusters = size / cs + (size % cs != 0 ? 1 : 0);
  // Checked before the chain is followed, so a corrupt size cannot cause a walk of unbounded
  // length.
  if (clusters > MAX_LIVE_CLUSTERS || volume.source->len() < size)
    return std::unexpected(live_fail());
  std::vector<std::uint32_t> chain;
  // An empty file has no chain to follow; it goes on with no clusters and a size of 0.
  if (clusters > 0) {
    auto prefix =
        zephrin::fat::fat_cluster_chain_prefix(volume.table, found->entry.first_cluster, clusters);
    if (!prefix) return std::unexpected(zephrin::fat::fat_error_to_fs_error(prefix.error()));
    // A chain that goes on past the size is refused just like one that ends early: either way the
    // table and the directory entry disagree.
    if (prefix->continues || prefix->clusters.size() != clusters)
      return std::unexpected(live_fail());
    chain = std::move(prefix->clusters);
  }
  auto extents = zephrin::fat::fat_extents_from_clusters(volume, chain, size);
  if (!extents) return std::unexpected(zephrin::fat::fat_error_to_fs_error(extents.error()));
  // Two clusters of one chain may not share bytes, and no extent may reach past the end of the
  // source.
  if (auto ok = check_live_extents(*extents, volume.source->len()); !ok)
    return std::unexpected(ok.error());
  // The extents must add up to the size to the byte, so slack in the last cluster is not part of
  // them.
  if (extent_sum(*extents) != size) return std::unexpected(live_fail());
  auto candidate = zephrin::fat::fat_metadata_candidate(volume, source.settings(), *found);
  return extent_file(std::move(candidate), std::move(*extents), volume.source, size, clusters);
}

// Follows the same steps as resolve_fat, but also requires a valid entry checksum and asks for the
// allocation state of each cluster, since an exFAT file may be stored without a chain in the
// table.
FsResult<VerifiedLiveFile> resolve_exfat(const std::vector<std::string>& parents,
                                         const zephrin::exfat::ExFatCandidateSource& source,
                                         std::uint64_t offset) {
  const zephrin::exfat::ExFatVolume& volume = *source.volume();
  auto walk = zephrin::exfat::exfat_tree_walk(volume, lookup_filter(parents), nullptr);
  std::optional<zephrin::exfat::ExFatWalkEntry> found;
  while (auto step = walk.next()) {
    auto* listed = std::get_if<zephrin::exfat::ExFatTreeWalk::Listed>(&*step);
    if (listed == nullptr) continue;
    const zephrin::exfat::ExFatFileEntry& e = listed->entry;
    if (e.deleted || listed->under_deleted || e.is_directory() || !e.checksum_valid ||
        e.entry_offset != offset || !path_starts_with(listed->path, parents, parents.size()))
      continue;
    found =
        zephrin::exfat::ExFatWalkEntry{std::move(listed->entry), std::move(listed->path), false};
    break;
  }
  if (!found) return std::unexpected(live_fail());
  // Refers into found, which stays in place until the function returns, so e can be used to the
  // end.
  const zephrin::exfat::ExFatFileEntry& e = found->entry;
  const std::uint64_t clusters =
      zephrin::exfat::clusters_for_length(e.data_length, volume.cluster_size());
  // exFAT treats bytes past the valid data length as unwritten. Plain extents would show old disk
  // content there, so a file with such a tail is refused.
  if (!exfat_length_plausible(volume, e) || clusters > MAX_LIVE_CLUSTERS ||
      e.valid_data_length != e.data_length)
    return std::unexpected(live_fail());
  auto plan = zephrin::exfat::exfat_cluster_chain(volume, e);
  if (!plan) return std::unexpected(zephrin::exfat::exfat_error_to_fs_error(plan.error()));
  // The plan can also hold guesses or step over clusters. Only one taken wholly from metadata,
  // with nothing skipped and the exact number of clusters, is accepted.
  if (!plan->complete || !plan->from_metadata || plan->heuristic || !plan->skipped.empty() ||
      plan->chosen.size() != clusters)
    return std::unexpected(live_fail());
  // A live file must own its clusters; one that is free or of unknown state contradicts the entry
  // and refuses the whole file.
  for (std::uint32_t c : plan->chosen) {
    if (zephrin::exfat::exfat_cluster_state(volume, c) != zephrin::exfat::ClusterState::Allocated)
      return std::unexpected(live_fail());
  }
  auto extents = zephrin::exfat::exfat_extents_from_clusters(volume, plan->chosen, e.data_length);
  if (!extents) return std::unexpected(zephrin::exfat::exfat_error_to_fs_error(extents.error()));
  if (auto ok = check_live_extents(*extents, volume.source->len()); !ok)
    return std::unexpected(ok.error());
  if (extent_sum(*extents) != e.data_length) return std::unexpected(live_fail());
  auto candidate = zephrin::exfat::exfat_metadata_candidate(source, *found);
  return extent_file(std::move(candidate), std::move(*extents), volume.source, e.data_length,
                     clusters);
}

// "\$Extend\": the folder of the volume's metadata files.
constexpr std::string_view EXTEND_PREFIX = "\\$Extend\\";

// What nonresident_layout proves. Left at its defaults it stands for a resident file, which owns
// no clusters.
struct NtfsLayout {
  std::vector<Extent> extents;
  // Counts clusters on disk only. Sparse runs add nothing, and clusters past the end of the data
  // stay included even when their extents are trimmed away.
  std::uint64_t clusters = 0;
  bool sparse = false;
};

// The runs of a non-resident unnamed stream, proven to cover it from its
// first cluster on, each data run inside the volume and allocated in $Bitmap.
FsResult<NtfsLayout> nonresident_layout(const zephrin::ntfs::NtfsUndeleteSource& source,
                                        std::vector<zephrin::ntfs::DataRun> runs,
                                        std::uint64_t data_size, std::uint64_t initialized_size,
                                        std::uint64_t declared, bool compressed,
                                        bool candidate_sparse) {
  const std::uint64_t cs = source.cluster_size();
  // The size in the run layout and the size the stream declares must agree, and no more bytes can
  // be initialized than exist.
  if (data_size != declared || initialized_size > data_size) return std::unexpected(live_fail());
  const std::uint64_t needed = data_size / cs + (data_size % cs != 0 ? 1 : 0);
  if (needed > MAX_LIVE_CLUSTERS) return std::unexpected(live_fail());
  const std::uint64_t volume_clusters = source.size_bytes() / cs;
  const auto& bitmap = source.bitmap();
  // The check below goes through the runs once and expects each to start where the last one ended,
  // so they must be in file order first.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const auto& a, const auto& b) { return a.vcn < b.vcn; });
  NtfsLayout out;
  bool sparse_run = false;
  std::uint64_t next_vcn = 0;
  for (const zephrin::ntfs::DataRun& r : runs) {
    // Gaps, overlaps and repeated runs all fail here. A run at 0 of length 4 followed by one at 5
    // is refused, as 5 is not 4.
    if (r.vcn != next_vcn || r.length == 0) return std::unexpected(live_fail());
    auto end = kld::base::checked_add(next_vcn, r.length);
    // The limit applies to the running total, which also bounds the work of the bitmap loop below.
    if (!end || *end > MAX_LIVE_CLUSTERS) return std::unexpected(live_fail());
    next_vcn = *end;
    // A sparse run covers its part of the file but has no place on disk, so there is no position
    // to check and no extent to add.
    if (r.sparse) {
      sparse_run = true;
      continue;
    }
    auto last = kld::base::checked_add(r.lcn, r.length);
    // Without a bitmap allocation cannot be proven, so a data run is refused. volume_clusters is
    // rounded down, which keeps a partial cluster at the end of the volume out of reach.
    if (!last || *last > volume_clusters || !bitmap) return std::unexpected(live_fail());
    for (std::uint64_t c = r.lcn; c < *last; ++c) {
      // Anything but a definite yes refuses the file.
      if (bitmap->allocated(c) != true) return std::unexpected(live_fail());
    }
    auto offset = kld::base::checked_mul(r.lcn, cs);
    auto length = kld::base::checked_mul(r.length, cs);
    if (!offset || !length) return std::unexpected(live_fail());
    out.extents.push_back(Extent{*offset, *length});
    out.clusters += r.length;
  }
  // More clusters than needed are accepted, since NTFS can allocate beyond the end of the data;
  // fewer are not.
  if (next_vcn < needed) return std::unexpected(live_fail());
  // Runs before the trimming below, so whole clusters are checked and not just the bytes in use.
  if (auto ok = check_live_extents(out.extents, source.volume()->source->len()); !ok)
    return std::unexpected(ok.error());
  if (compressed) {
    // Extents of a compressed stream hold compressed bytes and cannot be cut to the file's size.
    // Sparse runs are a normal part of such a layout, so they do not mark the file sparse; the
    // candidate's own flag decides.
    out.sparse = candidate_sparse;
  } else if (initialized_size < data_size || sparse_run) {
    // Holes and the tail past the initialized size read as zeros that are not on disk. The extents
    // alone would give wrong content, so they are dropped and the stream is the way to the bytes.
    out.extents.clear();
    out.sparse = true;
  } else {
    // Only the bytes the file holds, not the tail of its last cluster.
    std::uint64_t remaining = data_size;
    // With 10000 bytes in extents of 8192, 8192 and 4096, the lengths become 8192, 1808 and 0.
    for (Extent& e : out.extents) {
      e.length = std::min(e.length, remaining);
      remaining -= e.length;
    }
    // Extents wholly beyond the end of the data were cut to 0 above and must not be reported as
    // part of the file.
    std::erase_if(out.extents, [](const Extent& e) { return e.length == 0; });
    out.sparse = false;
  }
  return out;
}

// Loads the MFT record named by the id, confirms that it is still the same file under the expected
// folders, then proves the layout of its unnamed stream. The candidate, the stream attribute and
// the opened stream must agree before anything is returned.
FsResult<VerifiedLiveFile> resolve_ntfs(const std::vector<std::string>& parents,
                                        const zephrin::ntfs::NtfsUndeleteSource& source,
                                        const zephrin::fs::NtfsObject& id) {
  using namespace zephrin::ntfs;
  // An id that names a stream means an alternate one; only the main content is resolved here.
  if (id.stream) return std::unexpected(live_fail());
  const NtfsVolume& volume = *source.volume();
  auto file = load_mft_file(volume, id.record);
  if (!file) return std::unexpected(ntfs_error_to_fs_error(file.error()));
  const NtfsFile& f = *file;
  const DataStream* stream = find_stream(f, std::nullopt);
  // NTFS keeps the first 16 records for its own files. The sequence number changes when a record
  // is reused, so a mismatch means that the id belongs to an earlier file.
  if (!f.is_base_record || !f.in_use || f.is_directory || f.record_number < 16 || f.sequence == 0 ||
      f.streams.empty() || stream == nullptr || (stream->name && !stream->name->empty()) ||
      f.sequence != id.sequence)
    return std::unexpected(live_fail());
  NtfsTree tree = new_ntfs_tree(source.volume());
  const NtfsPath path = build_ntfs_tree(tree, f);
  // The path is rebuilt from the folders as they are now, so a file moved elsewhere since the id
  // was taken is refused.
  if (path.uncertain || path.through_deleted_directory || path.path.starts_with(EXTEND_PREFIX) ||
      !path_starts_with(path.path, parents, parents.size()))
    return std::unexpected(live_fail());
  std::optional<RecoveryCandidate> candidate;
  // One record can yield several candidates; only the one with exactly the requested id may be
  // used.
  for (auto& c : ntfs_record_candidates(source, f, path, true)) {
    if (c.filesystem_object == zephrin::fs::FileSystemObjectId(id)) {
      candidate = mark_live_metadata(std::move(c));
      break;
    }
  }
  if (!candidate) return std::unexpected(live_fail());
  const auto& ev = candidate->evidence;
  if (!ev.metadata.valid_record || ev.extents.encrypted || ev.extents.unsupported_encoding ||
      (ev.extents.compressed && !ev.extents.lznt1_layout))
    return std::unexpected(live_fail());

  // Stays at its defaults for a resident stream and is replaced in the other two branches.
  NtfsLayout layout;
  if (std::holds_alternative<ResidentLayout>(stream->layout)) {
    // Resident: the bytes live in the record, no clusters.
  } else if (const auto* nr = std::get_if<NonResidentLayout>(&stream->layout)) {
    // With part of the run list missing, the runs at hand may cover only the start of the file.
    if (!nr->runlist_complete) return std::unexpected(live_fail());
    auto got = nonresident_layout(source, nr->runs, nr->data_size, nr->initialized_size,
                                  stream->logical_size, false, ev.extents.sparse);
    if (!got) return std::unexpected(got.error());
    layout = std::move(*got);
  } else if (const auto* lz = std::get_if<Lznt1StreamLayout>(&stream->layout)) {
    auto got = nonresident_layout(source, lz->runs, lz->data_size, lz->initialized_size,
                                  stream->logical_size, true, ev.extents.sparse);
    if (!got) return std::unexpected(got.error());
    layout = std::move(*got);
  } else {
    return std::unexpected(live_fail());
  }
  auto opened = classify_stream_encoding(volume, f, std::nullopt);
  if (!opened) return std::unexpected(ntfs_error_to_fs_error(opened.error()));
  // The opened stream works out its length separately; a difference would make the reported size
  // and the readable bytes disagree.
  if (opened->length() != stream->logical_size) return std::unexpected(live_fail());
  const bool resident = opened->form() == NtfsStream::Form::Resident;
  const std::uint64_t length = opened->length();
  auto content = std::make_unique<NtfsStream>(clone_ntfs_stream(*opened));
  // Must come before the move of layout.extents below, because it still reads them. After this
  // line ev refers to a moved-from candidate.
  RecoveryCandidate verified = mark_layout_verified(std::move(*candidate), layout.extents,
                                                    layout.clusters, resident, layout.sparse);
  return VerifiedLiveFile{std::move(verified), std::move(layout.extents), std::move(content),
                          length};
}

}  // namespace

// Accepts extents that are not empty, lie within the source and do not share bytes. Touching is
// allowed: 0 to 4096 followed by 4096 to 8192 passes. An empty list passes too.
FsResult<void> check_live_extents(const std::vector<Extent>& extents, std::uint64_t source_length) {
  // Sorting happens on a copy, because the caller's order is the order of the bytes in the file.
  std::vector<Extent> sorted;
  sorted.reserve(extents.size());
  for (const Extent& e : extents) {
    // The overflow test must stand before the addition, which is only meaningful once the end is
    // known to fit.
    if (e.length == 0 || e.end_overflows() || e.offset + e.length > source_length)
      return std::unexpected(live_fail());
    sorted.push_back(e);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  // After sorting by offset, comparing neighbours is enough: if each extent starts at or after the
  // end of the one before, no two can overlap.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].offset < sorted[i - 1].offset + sorted[i - 1].length)
      return std::unexpected(live_fail());
  }
  return {};
}

// Replaces the layout evidence of a candidate with proven facts and clears the doubts an earlier
// estimate may have left. It checks nothing itself, so callers must have verified the extents
// first.
RecoveryCandidate mark_layout_verified(RecoveryCandidate c, const std::vector<Extent>& extents,
                                       std::uint64_t clusters, bool resident, bool sparse) {
  auto& ev = c.evidence;
  ev.metadata_only = false;
  auto& x = ev.extents;
  x.total_clusters = clusters;
  // Set only for compressed files and reset for others, so no older value survives.
  x.expected_clusters = x.compressed ? std::optional<std::uint64_t>(clusters) : std::nullopt;
  x.unreadable_bytes = 0;
  // Clamped because the field has 32 bits and a plain cast would wrap a larger count.
  x.extent_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(extents.size(), std::numeric_limits<std::uint32_t>::max()));
  x.resident = resident;
  x.sparse = sparse;
  x.complete = true;
  x.lznt1_read_error = false;
  x.chain_known = true;
  x.heuristic = false;
  x.start_inferred = false;
  x.stale = false;
  if (!extents.empty()) {
    // The extents are in file order, so this is where the file's first byte lies, not necessarily
    // the lowest offset.
    x.layout_start = extents.front().offset;
    // One extent is not enough: its length must also equal the logical size. An unknown size
    // therefore never counts as contiguous.
    x.layout_contiguous = extents.size() == 1 && !x.compressed && !sparse &&
                          c.logical_size == std::optional<std::uint64_t>(extents.front().length);
  } else {
    // Resident, empty and sparse files arrive without extents and have no start to report.
    x.layout_start.reset();
    x.layout_contiguous = false;
  }
  ev.allocation = zephrin::fs::AllocationEvidence{clusters, 0, clusters, 0, !resident};
  // Any earlier verdict on the file's health is dropped, since it was reached on other evidence.
  c.health = zephrin::fs::unassessed_health(LIVE_LAYOUT_REASON);
  return c;
}

// Both the kind of the id and the file system found on the volume must match. A FAT id on an NTFS
// volume falls through each test and ends as a refusal.
FsResult<VerifiedLiveFile> resolve_live_file(const std::vector<std::string>& parents,
                                             const VolumeFileSystem& volume,
                                             const zephrin::fs::FileSystemObjectId& id) {
  if (const auto* fat = std::get_if<zephrin::fs::FatObject>(&id); fat && volume.fat)
    return resolve_fat(parents, *volume.fat, fat->entry_offset);
  if (const auto* ex = std::get_if<zephrin::fs::ExFatObject>(&id); ex && volume.exfat)
    return resolve_exfat(parents, *volume.exfat, ex->entry_offset);
  if (const auto* nt = std::get_if<zephrin::fs::NtfsObject>(&id); nt && volume.ntfs)
    return resolve_ntfs(parents, *volume.ntfs, *nt);
  return std::unexpected(live_fail());
}

// Confirms that a candidate stored earlier still describes the file now on the volume. Only its
// object id is used for the lookup; its other fields serve for comparison.
FsResult<VerifiedLiveFile> reopen_live_file(const std::vector<std::string>& parents,
                                            const VolumeFileSystem& volume,
                                            const RecoveryCandidate& stored, bool with_extents) {
  auto fresh = resolve_live_file(parents, volume, stored.filesystem_object);
  if (!fresh) return std::unexpected(fresh.error());
  const RecoveryCandidate& c = fresh->candidate;
  const auto& s = stored.evidence;
  const auto& f = c.evidence;
  // An id can outlive its file: a FAT directory slot, for instance, can be taken by a new entry at
  // the same offset. Name, path and size catch that. The test that logical_size is set must stay
  // before the line that dereferences it.
  const bool same =
      !stored.deleted && !c.deleted && stored.filesystem == c.filesystem &&
      stored.filesystem_object == c.filesystem_object && stored.logical_size == c.logical_size &&
      stored.original_name == c.original_name && stored.original_path == c.original_path &&
      !stored.path_uncertain && !c.path_uncertain && s.metadata.valid_record &&
      f.metadata.valid_record && s.extents.compressed == f.extents.compressed &&
      s.extents.lznt1_layout == f.extents.lznt1_layout && !f.extents.encrypted &&
      !f.extents.unsupported_encoding && stored.logical_size &&
      *stored.logical_size == fresh->stream_length;
  if (!same) return std::unexpected(live_fail());
  // The layout was still fully verified; only the list is withheld, and the stream remains usable.
  if (!with_extents) fresh->extents.clear();
  return fresh;
}

}  // namespace kld::engine
