/*
 * Presents one FAT volume to the recovery layer, both as a list of deleted files and as a file
 * system to query. The source keeps no looked-up entries: each lookup by object id walks the
 * directories again, so the answer follows what the walk finds at that moment. A found entry goes
 * to a candidate builder, then to an identity check where a stored candidate must be confirmed,
 * and then to the cluster layout that feeds a stream or an extent list. FAT errors are converted
 * to file-system errors before they leave the source. The slack search at the end deals with live
 * files instead.
 */
#include "zephrin/fat/candidate_source.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/decimal.h"
#include "zephrin/fat/owner_scan.h"
#include "zephrin/fat/plan.h"
#include "zephrin/fat/table.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/display_text.h"
#include "zephrin/fs/extent_reader.h"

namespace zephrin::fat {

using zephrin::fs::Extent;
using zephrin::fs::FatObject;
using zephrin::fs::FileSystemObjectId;
using zephrin::fs::FsError;

namespace {

// Carries a FAT result over to the file-system error type, so callers need one early return for
// both kinds of failure. The parameter is taken by value, which lets the payload be moved out
// rather than copied.
template <typename T>
FsResult<T> mapped(FatResult<T> r) {
  if (!r) return std::unexpected(fat_error_to_fs_error(r.error()));
  return std::move(*r);
}

FsError not_fat(const FileSystemObjectId& id) {
  return FsError::not_found(fmt::format("{} is not a FAT object", zephrin::fs::to_string(id)));
}

// The deleted entry a candidate's FAT object id names, found by a fresh walk.
FsResult<FatWalkEntry> find_entry(const FatVolume& volume, const RecoveryCandidate& candidate) {
  // An id of another file system is refused before the walk, because only a FatObject carries the
  // entry offset the walk searches for.
  const auto* fat = std::get_if<FatObject>(&candidate.filesystem_object);
  if (!fat) return std::unexpected(not_fat(candidate.filesystem_object));
  return mapped(find_deleted_fat_entry(volume, fat->entry_offset));
}

class FatCandidateIterator final : public zephrin::fs::CandidateIterator {
 public:
  // Holding the source by shared pointer keeps the volume and settings alive for as long as the
  // listing is in use, even if the caller has dropped its own source.
  FatCandidateIterator(std::shared_ptr<const FatCandidateSource> source, FatWalk walk)
      : source_(std::move(source)), walk_(std::move(walk)) {}

  std::optional<FsResult<RecoveryCandidate>> next() override {
    const auto& items = walk_.items();
    while (next_ < items.size()) {
      // The index advances before the entry is filtered or built, so an item is visited once and
      // calls after the end keep returning nullopt.
      const std::size_t i = next_++;
      const FatDirEntry& e = items[i].entry;
      // The walk also holds live files and directories, which are passed over here. The full
      // candidate, content assessment included, is built one per call, so a caller that stops
      // early doesn't pay for the rest.
      if (!e.deleted || !e.is_plain_file()) continue;
      return fat_deleted_candidate(source_->volume(), source_->settings(), walk_.entry(i));
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const FatCandidateSource> source_;
  FatWalk walk_;
  std::size_t next_ = 0;
};

}  // namespace

std::shared_ptr<const FatCandidateSource> FatCandidateSource::create(
    SharedFatVolume volume, FatCandidateSettings settings) {
  // The object must be owned by a shared_ptr from the start, since filesystem() and candidates()
  // call shared_from_this().
  return std::make_shared<const FatCandidateSource>(Key{}, std::move(volume), std::move(settings));
}

zephrin::fs::SharedFileSystem FatCandidateSource::filesystem() const { return shared_from_this(); }

FsResult<zephrin::fs::RefreshedCandidate> FatCandidateSource::refresh(
    const RecoveryCandidate& stored) const {
  const auto* fat = std::get_if<FatObject>(&stored.filesystem_object);
  if (!fat) return std::unexpected(FsError::not_found("Not a matching filesystem object"));
  // Uses the quick metadata builder, so no file content is assessed just to confirm identity. The
  // entry must still be marked deleted, or the search itself fails.
  auto walked = mapped(find_deleted_fat_entry(*volume_, fat->entry_offset));
  if (!walked) return std::unexpected(walked.error());
  RecoveryCandidate rebuilt = fat_metadata_candidate(*volume_, settings_, *walked);
  const auto* same = std::get_if<FatObject>(&rebuilt.filesystem_object);
  // The candidate id is left out of the comparison because every build draws a new one. Offset,
  // path, name and size must all match; a stored name of "Other.txt" against "Second.txt" on the
  // volume is refused.
  if (!same || same->entry_offset != fat->entry_offset ||
      rebuilt.original_path != stored.original_path ||
      rebuilt.original_name != stored.original_name ||
      rebuilt.logical_size != stored.logical_size || !rebuilt.deleted)
    return std::unexpected(FsError::not_found("File identity changed"));
  // Clusters are planned only after identity is settled, so a changed entry is reported as changed
  // and not as a layout problem.
  auto layout = mapped(fat_file_extents(*volume_, walked->entry));
  if (!layout) return std::unexpected(layout.error());
  return zephrin::fs::RefreshedCandidate{std::move(rebuilt), *layout->extents};
}

zephrin::fs::BoxedCandidateIterator FatCandidateSource::candidates() const {
  auto walk = walk_fat_tree(*volume_);
  // A walk that fails can't be returned as an error from here, so it becomes an iterator that
  // yields the error once and then ends.
  if (!walk) return zephrin::fs::error_iterator(fat_error_to_fs_error(walk.error()));
  return std::make_unique<FatCandidateIterator>(shared_from_this(), std::move(*walk));
}

FsResult<RecoveryCandidate> FatCandidateSource::candidate(const FileSystemObjectId& id) const {
  const auto* fat = std::get_if<FatObject>(&id);
  if (!fat) return std::unexpected(not_fat(id));
  auto walked = mapped(find_deleted_fat_entry(*volume_, fat->entry_offset));
  if (!walked) return std::unexpected(walked.error());
  return fat_deleted_candidate(*volume_, settings_, *walked);
}

FsResult<zephrin::fs::VerifiedContent> FatCandidateSource::open_verified_layout(
    const RecoveryCandidate& stored, bool want_extents) const {
  auto walked = find_entry(*volume_, stored);
  if (!walked) return std::unexpected(walked.error());
  // Unlike refresh(), this runs the full builder, so the returned candidate carries fresh
  // allocation, content and health evidence.
  RecoveryCandidate rebuilt = fat_deleted_candidate(*volume_, settings_, *walked);
  if (auto same = zephrin::fs::check_same_identity(stored, rebuilt); !same)
    return std::unexpected(same.error());
  auto layout = mapped(fat_file_extents(*volume_, walked->entry));
  if (!layout) return std::unexpected(layout.error());
  // The layout is passed as lvalues and stays usable, so the extent list below describes the same
  // bytes the stream reads.
  zephrin::fs::BoxedStream stream =
      std::make_unique<zephrin::fs::ExtentReader>(layout->source, layout->extents, layout->length);
  std::vector<Extent> list;
  // Without want_extents the list stays empty, which then means "not asked for" and not "no
  // extents".
  if (want_extents) list = *layout->extents;
  return zephrin::fs::VerifiedContent{std::move(rebuilt), std::move(list), std::move(stream)};
}

FsResult<FileSystemObjectId> FatCandidateSource::parse_reference(std::string_view text) const {
  // Surrounding space is trimmed for parsing, so " 1536 " gives offset 1536, while the error
  // quotes the text as it was typed. Whether an entry exists at that offset is left to the later
  // lookup.
  if (auto offset = kld::base::parse_u64_decimal(zephrin::fs::trim_ascii_space(text)))
    return FatObject{*offset};
  return std::unexpected(FsError::not_found(
      fmt::format("invalid FAT candidate reference {}; expected a directory entry offset",
                  zephrin::fs::quoted_text(text))));
}

FsResult<zephrin::fs::BoxedStream> FatCandidateSource::open(
    const RecoveryCandidate& candidate) const {
  // Only the object id is taken from the candidate; its stored name and size aren't compared here.
  // That comparison belongs to open_verified_layout() and refresh().
  auto walked = find_entry(*volume_, candidate);
  if (!walked) return std::unexpected(walked.error());
  auto layout = mapped(fat_file_extents(*volume_, walked->entry));
  if (!layout) return std::unexpected(layout.error());
  return std::make_unique<zephrin::fs::ExtentReader>(layout->source, layout->extents,
                                                     layout->length);
}

FsResult<std::vector<Extent>> FatCandidateSource::extents(
    const RecoveryCandidate& candidate) const {
  auto walked = find_entry(*volume_, candidate);
  if (!walked) return std::unexpected(walked.error());
  auto layout = mapped(fat_file_extents(*volume_, walked->entry));
  if (!layout) return std::unexpected(layout.error());
  return *layout->extents;
}

std::uint32_t FatCandidateSource::cluster_size() const {
  // A zero cluster size is reported as 1, so the result can be used as a divisor.
  return volume_->boot.cluster_size == 0 ? 1 : volume_->boot.cluster_size;
}

std::uint64_t FatCandidateSource::size_bytes() const { return volume_->boot.volume_size(); }

std::uint64_t FatCandidateSource::data_offset() const { return volume_->boot.data_offset; }

std::optional<zephrin::fs::DirectoryOwnerScan> FatCandidateSource::scan_directory_owners(
    std::uint64_t position_limit, const zephrin::fs::StopPredicate& stop) const {
  return scan_fat_owners(*volume_, position_limit, stop);
}

FsResult<std::vector<Extent>> FatCandidateSource::free_extents() const {
  return fat_free_extents(*volume_);
}

zephrin::fs::ClusterUsage FatCandidateSource::cluster_usage(std::uint64_t offset,
                                                            std::uint64_t length) const {
  return fat_cluster_allocation(*volume_, offset, length);
}

FsResult<std::optional<std::vector<Extent>>> FatCandidateSource::slack_extents() const {
  auto slack = mapped(fat_slack_extents(*volume_));
  if (!slack) return std::unexpected(slack.error());
  // The optional is engaged on every success, so an empty list means that no slack was found.
  return std::optional<std::vector<Extent>>(std::move(*slack));
}

// Finds slack by laying each live file's cluster chain out as disk runs and keeping what lies
// beyond the recorded size.
FatResult<std::vector<Extent>> fat_slack_extents(const FatVolume& volume) {
  auto walk = walk_fat_tree(volume);
  if (!walk) return std::unexpected(walk.error());
  const std::uint64_t step = volume.boot.cluster_step();
  std::vector<Extent> all;
  for (const FatWalk::Item& item : walk->items()) {
    const FatDirEntry& e = item.entry;
    // Deleted files are left out since their clusters may be free or reused, and an empty file has
    // no last cluster to measure.
    if (e.deleted || item.in_deleted_directory || !e.is_plain_file() || e.size == 0) continue;
    auto plan = plan_fat_clusters(volume, e);
    // Slack depends on knowing which cluster holds which part of the file, so a guessed or
    // incomplete plan is dropped. Only this file is skipped; the search goes on.
    if (!plan || !plan->chain_used || !plan->complete || plan->clusters.empty()) continue;
    struct Run {
      std::uint64_t offset, length, logical;
    };
    // Clusters adjacent on disk are merged into one run, and logical records the position in the
    // file at which the run begins.
    std::vector<Run> runs;
    bool ok = true;
    std::uint64_t logical = 0;
    for (std::uint32_t c : plan->clusters) {
      auto off = fat_cluster_offset(volume, c);
      if (!off) {
        // One cluster without a disk offset discards the whole file, because the file positions
        // after it could no longer be relied on.
        ok = false;
        break;
      }
      if (!runs.empty() &&
          kld::base::saturating_add(runs.back().offset, runs.back().length) == *off)
        runs.back().length = kld::base::saturating_add(runs.back().length, step);
      else
        runs.push_back(Run{*off, step, logical});
      logical = kld::base::saturating_add(logical, step);
    }
    if (!ok) continue;
    const std::uint64_t size = e.size;
    for (const Run& r : runs) {
      if (r.length == 0 || kld::base::saturating_add(r.logical, r.length) <= size) continue;
      // For 5,000 bytes in adjacent 4,096-byte clusters 3 and 4, the run is 8,192 long and used is
      // 5,000, leaving 3,192 bytes that start 904 into cluster 4. A run that begins past the end
      // of the file has used 0 and is slack throughout.
      const std::uint64_t used = size > r.logical ? size - r.logical : 0;
      const Extent tail{kld::base::saturating_add(r.offset, used), r.length - used};
      // The overflow test comes first so that the plain addition after it can't wrap.
      if (!all.empty() && !all.back().end_overflows() &&
          all.back().offset + all.back().length == tail.offset)
        all.back().length += tail.length;
      else
        all.push_back(tail);
    }
  }
  // Tails were collected in directory order and merged only with their predecessor, so the
  // complete list still needs normalising.
  return zephrin::fs::normalize_extents(std::move(all));
}

}  // namespace zephrin::fat
