/*
 * Presents an opened exFAT volume both as a file system and as a source of deleted files to
 * recover. A deleted file is known by the offset of its directory entry; calls that take a
 * candidate or its id walk the directory tree again to find that entry, then derive the record or
 * the extents from it. Nothing found is cached, so the calls need no order. Refreshing and
 * verified opening compare the stored record with a rebuilt one before giving out extents, while
 * plain opening and extent listing go by the offset alone.
 */
#include "zephrin/exfat/candidate_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/checked.h"
#include "base/decimal.h"
#include "zephrin/exfat/bitmap.h"
#include "zephrin/exfat/owner_scan.h"
#include "zephrin/exfat/undelete.h"
#include "zephrin/fs/display_text.h"
#include "zephrin/fs/extent_reader.h"

namespace zephrin::exfat {

using zephrin::fs::Extent;
using zephrin::fs::FsError;
using zephrin::fs::FsResult;
using zephrin::fs::RecoveryCandidate;

namespace {

// UTF-8 forms of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Repeats until a whole pass removes nothing, since stripping one character can expose another
// whose table entry was already tried: with a space before a tab, the tab goes only in the second
// pass. The result is a view into the caller's text, and text of white space alone ends up empty.
std::string_view trim_white_space(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : WHITE_SPACE) {
      if (text.starts_with(w)) {
        text.remove_prefix(w.size());
        again = true;
      }
      // Tested on the text already shortened at the front, so a lone space is not removed twice.
      if (text.ends_with(w)) {
        text.remove_suffix(w.size());
        again = true;
      }
    }
  }
  return text;
}

// The error for an id that belongs to another kind of file system.
FsError not_exfat(const zephrin::fs::FileSystemObjectId& id) {
  return FsError::not_found(fmt::format("{} is not an exFAT object", zephrin::fs::to_string(id)));
}

// Holds the finished walk and a shared pointer to the source, so the iterator stays usable after
// the caller drops its own pointer. Candidates are built one at a time, as next() is called.
class ExFatCandidateIterator final : public zephrin::fs::CandidateIterator {
 public:
  ExFatCandidateIterator(std::shared_ptr<const ExFatCandidateSource> source,
                         std::vector<ExFatWalkEntry> entries)
      : source_(std::move(source)), entries_(std::move(entries)) {}

  std::optional<FsResult<RecoveryCandidate>> next() override {
    while (next_ < entries_.size()) {
      // The index moves on before the entry is judged, so a skipped or returned entry is not
      // visited again; once the list is used up, further calls keep returning nullopt.
      const ExFatWalkEntry& w = entries_[next_++];
      // Live-looking sets inside deleted directories are not offered.
      if (w.entry.deleted && !w.entry.is_directory()) {
        return FsResult<RecoveryCandidate>(exfat_deleted_candidate(*source_, w));
      }
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const ExFatCandidateSource> source_;
  std::vector<ExFatWalkEntry> entries_;
  std::size_t next_ = 0;
};

}  // namespace

std::optional<std::uint64_t> parse_exfat_reference(std::string_view text) {
  return kld::base::parse_u64_decimal(trim_white_space(text));
}

// For each live file, joins its clusters into runs, cuts the file's data off the front and keeps
// the rest. A 5000-byte file in two adjacent 4096-byte clusters is one run of 8192 bytes and
// leaves 3192 bytes of slack. Clusters wholly past the data length count in full.
std::vector<Extent> exfat_slack_extents(const ExFatVolume& volume) {
  const std::uint64_t cs = volume.cluster_size();
  std::vector<Extent> all;
  for (const ExFatWalkEntry& w : walk_exfat_tree(volume)) {
    const ExFatFileEntry& e = w.entry;
    const std::uint64_t length = e.data_length;
    // Deleted files and files below deleted directories are not live, and a file with no length or
    // no first cluster has no last cluster to leave slack in.
    if (e.deleted || w.under_deleted_directory || e.is_directory() || length == 0 ||
        e.first_cluster == 0) {
      continue;
    }
    auto plan = exfat_cluster_chain(volume, e);
    // Only a complete chain taken from metadata will do. A guessed cluster may hold another file's
    // data, which must not be reported as slack.
    if (!plan || !plan->from_metadata || plan->heuristic || !plan->complete ||
        plan->chosen.empty()) {
      continue;
    }
    struct Run {
      // Position within the file, whereas offset is the position on the volume; a fragmented file
      // needs both.
      std::uint64_t logical = 0;
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
    };
    std::vector<Run> runs;
    std::uint64_t logical = 0;
    bool usable = true;
    for (std::uint32_t c : plan->chosen) {
      // The heap test comes first because cluster_offset() needs a cluster number of at least 2.
      // One unusable cluster drops the slack of the whole file, including runs already gathered.
      const auto offset = volume.in_heap(c) ? volume.cluster_offset(c) : std::nullopt;
      if (!offset) {
        usable = false;
        break;
      }
      // A cluster that starts where the last run ends extends it: clusters 10, 11 and 20 give two
      // runs. Saturating sums clamp at the maximum instead of wrapping to a low offset that might
      // match by chance.
      if (!runs.empty() &&
          kld::base::saturating_add(runs.back().offset, runs.back().length) == *offset) {
        runs.back().length = kld::base::saturating_add(runs.back().length, cs);
      } else {
        runs.push_back({logical, *offset, cs});
      }
      logical = kld::base::saturating_add(logical, cs);
    }
    if (!usable) continue;
    std::vector<Extent> slack;
    for (const Run& r : runs) {
      // A run that ends at or before the end of the data has no slack, so a file that exactly
      // fills its clusters adds nothing.
      if (kld::base::saturating_add(r.logical, r.length) <= length) continue;
      // k is the number of data bytes at the head of the run, 0 when the run starts past the data.
      // For 5000 bytes and a run of 8192 bytes at file position 4096, k is 904 and 7288 bytes
      // remain. The test above guarantees that k is less than the run's length, so the subtraction
      // cannot wrap.
      const std::uint64_t k = r.logical >= length ? 0 : length - r.logical;
      const Extent piece{kld::base::saturating_add(r.offset, k), r.length - k};
      if (!slack.empty() && slack.back().end_saturating() == piece.offset) {
        slack.back().length = kld::base::saturating_add(slack.back().length, piece.length);
      } else {
        slack.push_back(piece);
      }
    }
    all.insert(all.end(), slack.begin(), slack.end());
  }
  return zephrin::fs::normalize_extents(std::move(all));
}

ExFatCandidateSource::ExFatCandidateSource(Key, kld::base::Uuid source_id, SharedExFatVolume volume,
                                           zephrin::health::HealthPolicy policy,
                                           zephrin::fs::StorageEvidence storage,
                                           bool content_validation)
    : source_id_(source_id),
      volume_(std::move(volume)),
      policy_(policy),
      storage_(std::move(storage)),
      content_validation_(content_validation) {}

// make_shared needs a public constructor, so the private Key type marks this function as the way
// in. The object must be owned by a shared pointer, because candidates() calls shared_from_this(),
// which throws otherwise.
std::shared_ptr<const ExFatCandidateSource> ExFatCandidateSource::create(
    kld::base::Uuid source_id, SharedExFatVolume volume, zephrin::health::HealthPolicy policy,
    zephrin::fs::StorageEvidence storage, bool content_validation) {
  return std::make_shared<const ExFatCandidateSource>(Key{}, source_id, std::move(volume), policy,
                                                      std::move(storage), content_validation);
}

ExFatResult<ExFatWalkEntry> ExFatCandidateSource::find_deleted_exfat_entry(
    std::uint64_t entry_offset) const {
  // A linear search over a new walk of the whole tree, so each lookup costs as much as listing the
  // volume. Callers looking up many entries pay that each time.
  for (ExFatWalkEntry& w : walk_exfat_tree(*volume_)) {
    if (w.entry.deleted && !w.entry.is_directory() && w.entry.entry_offset == entry_offset) {
      // The entry belongs to a temporary list that ends with the loop, so it can be moved out
      // instead of copied.
      return std::move(w);
    }
  }
  return std::unexpected(
      ExFatError::not_found(fmt::format("no deleted exFAT entry at offset {}", entry_offset)));
}

std::uint32_t ExFatCandidateSource::cluster_size() const {
  // A cluster size of zero is reported as 1, so that a caller dividing by it does not divide by
  // zero.
  return volume_->cluster_size() == 0 ? 1 : volume_->cluster_size();
}

std::uint64_t ExFatCandidateSource::size_bytes() const {
  // Multiplied in 64 bits and clamped at the maximum, since a wrapped product would make a huge
  // declared volume look small.
  return kld::base::saturating_mul<std::uint64_t>(volume_->boot.volume_length,
                                                  volume_->boot.bytes_per_sector);
}

bool ExFatCandidateSource::has_allocation_map() const { return volume_->bitmap.has_value(); }

std::uint64_t ExFatCandidateSource::data_offset() const {
  return volume_->boot.cluster_heap_offset_bytes;
}

std::optional<zephrin::fs::DirectoryOwnerScan> ExFatCandidateSource::scan_directory_owners(
    std::uint64_t position_limit, const zephrin::fs::StopPredicate& stop) const {
  return scan_exfat_owners(*volume_, position_limit, stop);
}

// exFAT keeps file metadata in directory entries and has no separate record table to scan, so the
// arguments are ignored and the answer is nullopt.
std::optional<zephrin::fs::OwnerQuery> ExFatCandidateSource::scan_record_owners(
    const std::vector<Extent>&, const zephrin::fs::FileSystemObjectId&, std::uint64_t,
    const zephrin::fs::StopPredicate&, const zephrin::fs::StopPredicate&) const {
  return std::nullopt;
}

FsResult<std::vector<Extent>> ExFatCandidateSource::free_extents() const {
  return exfat_free_extents(*volume_);
}

zephrin::fs::ClusterUsage ExFatCandidateSource::cluster_usage(std::uint64_t offset,
                                                              std::uint64_t length) const {
  const auto& bitmap = volume_->bitmap;
  std::optional<std::uint64_t> mapped;
  // The number of clusters the bitmap covers, capped at 0xFFFFFFFE; it stays empty for a volume
  // without a bitmap. The callback below dereferences the bitmap, so it may run only when this has
  // a value.
  if (bitmap) mapped = std::min<std::uint64_t>(bitmap->known_indexes(), 0xFFFFFFFE);
  return zephrin::fs::count_cluster_usage(
      offset, length, data_offset(), cluster_size(), mapped,
      [&](std::uint64_t first, std::uint64_t count) { return bitmap->count_set(first, count); });
}

FsResult<std::optional<std::vector<Extent>>> ExFatCandidateSource::slack_extents() const {
  // The inner optional is filled even when no slack was found, so an empty list still counts as an
  // answer.
  return std::optional<std::vector<Extent>>(exfat_slack_extents(*volume_));
}

zephrin::fs::SharedFileSystem ExFatCandidateSource::filesystem() const {
  // Shares ownership of this same object. Unlike shared_from_this(), lock() gives a null pointer
  // instead of throwing when no shared pointer owns the object.
  return weak_from_this().lock();
}

FsResult<zephrin::fs::RefreshedCandidate> ExFatCandidateSource::refresh(
    const RecoveryCandidate& stored) const {
  const auto* id = std::get_if<zephrin::fs::ExFatObject>(&stored.filesystem_object);
  if (!id) return std::unexpected(FsError::not_found("Not a matching filesystem object"));
  auto found = find_deleted_exfat_entry(id->entry_offset);
  if (!found) return std::unexpected(exfat_error_to_fs_error(found.error()));
  RecoveryCandidate fresh = exfat_metadata_candidate(*this, *found);
  // The offset alone does not prove identity, because a directory slot can be reused for another
  // file. Path, name, size and deleted state must therefore agree as well, or the stored candidate
  // counts as gone.
  if (fresh.filesystem_object != stored.filesystem_object ||
      fresh.original_path != stored.original_path || fresh.original_name != stored.original_name ||
      fresh.logical_size != stored.logical_size || !fresh.deleted) {
    return std::unexpected(FsError::not_found("File identity changed"));
  }
  // The extents are worked out from the entry just found, and only after the identity check, so
  // stored positions are not relied on.
  auto layout = exfat_file_extents(*volume_, found->entry);
  if (!layout) return std::unexpected(exfat_error_to_fs_error(layout.error()));
  return zephrin::fs::RefreshedCandidate{std::move(fresh), *layout->extents};
}

zephrin::fs::BoxedCandidateIterator ExFatCandidateSource::candidates() const {
  // The tree is walked in full here, before the first candidate is asked for; the iterator then
  // works on that fixed list.
  return std::make_unique<ExFatCandidateIterator>(shared_from_this(), walk_exfat_tree(*volume_));
}

FsResult<RecoveryCandidate> ExFatCandidateSource::candidate(
    const zephrin::fs::FileSystemObjectId& id) const {
  const auto* object = std::get_if<zephrin::fs::ExFatObject>(&id);
  if (!object) return std::unexpected(not_exfat(id));
  auto found = find_deleted_exfat_entry(object->entry_offset);
  if (!found) return std::unexpected(exfat_error_to_fs_error(found.error()));
  return exfat_deleted_candidate(*this, *found);
}

FsResult<zephrin::fs::VerifiedContent> ExFatCandidateSource::open_verified_layout(
    const RecoveryCandidate& stored, bool want_extents) const {
  const auto* object = std::get_if<zephrin::fs::ExFatObject>(&stored.filesystem_object);
  if (!object) return std::unexpected(not_exfat(stored.filesystem_object));
  auto found = find_deleted_exfat_entry(object->entry_offset);
  if (!found) return std::unexpected(exfat_error_to_fs_error(found.error()));
  RecoveryCandidate rebuilt = exfat_deleted_candidate(*this, *found);
  // Must come before the layout is used: otherwise the stream could deliver the contents of a
  // different file under the stored candidate's name.
  if (auto same = zephrin::fs::check_same_identity(stored, rebuilt); !same)
    return std::unexpected(same.error());
  auto layout = exfat_file_extents(*volume_, found->entry);
  if (!layout) return std::unexpected(exfat_error_to_fs_error(layout.error()));
  // The stream, the extent list and the rebuilt record come from the same found entry, so they
  // describe the same file.
  zephrin::fs::BoxedStream stream(std::make_unique<zephrin::fs::ExtentReader>(
      layout->source, layout->extents, layout->logical_length));
  std::vector<Extent> list;
  // Copied only on request, so an empty list can also mean that the caller did not ask for it.
  if (want_extents) list = *layout->extents;
  return zephrin::fs::VerifiedContent{std::move(rebuilt), std::move(list), std::move(stream)};
}

FsResult<zephrin::fs::FileSystemObjectId> ExFatCandidateSource::parse_reference(
    std::string_view text) const {
  // Checks only the form of the text. A number with no deleted entry behind it is accepted here
  // and fails later, when candidate() looks it up.
  if (auto offset = parse_exfat_reference(text)) {
    return FsResult<zephrin::fs::FileSystemObjectId>(
        std::in_place, std::in_place_type<zephrin::fs::ExFatObject>, *offset);
  }
  return std::unexpected(FsError::not_found(
      fmt::format("invalid exFAT candidate reference {}; expected a directory entry offset",
                  zephrin::fs::quoted_text(text))));
}

// Uses nothing from the candidate but its entry offset; name, path and size are not compared,
// unlike in open_verified_layout().
FsResult<ExFatFileLayout> ExFatCandidateSource::layout_of(const RecoveryCandidate& c) const {
  const auto* object = std::get_if<zephrin::fs::ExFatObject>(&c.filesystem_object);
  if (!object) return std::unexpected(not_exfat(c.filesystem_object));
  auto found = find_deleted_exfat_entry(object->entry_offset);
  if (!found) return std::unexpected(exfat_error_to_fs_error(found.error()));
  auto layout = exfat_file_extents(*volume_, found->entry);
  if (!layout) return std::unexpected(exfat_error_to_fs_error(layout.error()));
  return std::move(*layout);
}

FsResult<zephrin::fs::BoxedStream> ExFatCandidateSource::open(const RecoveryCandidate& c) const {
  auto layout = layout_of(c);
  // layout_of() has already turned exFAT errors into file-system errors, so they pass through
  // unchanged.
  if (!layout) return std::unexpected(layout.error());
  return zephrin::fs::BoxedStream(std::make_unique<zephrin::fs::ExtentReader>(
      layout->source, layout->extents, layout->logical_length));
}

FsResult<std::vector<Extent>> ExFatCandidateSource::extents(const RecoveryCandidate& c) const {
  auto layout = layout_of(c);
  if (!layout) return std::unexpected(layout.error());
  // Returns a copy of the list, since the layout it belongs to is local to this call.
  return *layout->extents;
}

}  // namespace zephrin::exfat
