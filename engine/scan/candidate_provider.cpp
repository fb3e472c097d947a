/*
 * Finds a stored candidate's file or folder on the volume again and answers for its metadata,
 * extents or content. open_candidate_provider picks a provider from the deleted flag, the object
 * id, the path and the kind of volume. The deleted-entry provider searches with
 * find_deleted_entry, compares the result with the stored candidate and streams from the layout
 * found. The directory provider searches with find_deleted_directory, and the live one relies on
 * resolve_live_file and reopen_live_file. Providers hold the shared volume, and parent names where
 * they need them, but no results, so calls need no particular order.
 */
#include "engine/scan/candidate_provider.h"

#include "engine/scan/live_file.h"
#include "engine/scan/metadata_walk.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/undelete.h"
#include "zephrin/fat/candidates.h"
#include "zephrin/fat/plan.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/tree.h"
#include "zephrin/ntfs/undelete.h"

namespace kld::engine {

using zephrin::fs::BoxedCandidateIterator;
using zephrin::fs::BoxedStream;
using zephrin::fs::CandidateSource;
using zephrin::fs::Extent;
using zephrin::fs::FileSystemObjectId;
using zephrin::fs::FsResult;
using zephrin::fs::RefreshedCandidate;
using zephrin::fs::SharedFileSystem;
using zephrin::fs::VerifiedContent;

// Volumes whose file system has no metadata source cannot serve a
// candidate's own source (the scan offers no metadata candidates there).
inline constexpr const char* NO_METADATA_SOURCE = "Volume has no metadata source";

namespace {

FsError not_found(const char* text) { return FsError::not_found(text); }

// Which members of a fresh candidate must equal the stored one's.
struct IdentityChecks {
  bool id = true;
  bool path = true;
  bool name = true;
  bool size = true;
  bool deleted = true;
};
constexpr IdentityChecks ALL_CHECKS{};
// Path, name and size, in the member order of IdentityChecks. The initialisers are positional, so
// reordering the members would silently change which checks run.
constexpr IdentityChecks CONTENT_CHECKS{false, true, true, true, false};
// Path and size only: a stored candidate whose name differs is still given its extents, though
// opening its content is refused.
constexpr IdentityChecks EXTENT_CHECKS{false, true, false, true, false};

// Compares only the members the caller selects, and gives the same error whichever of them
// differs. The deleted check looks at the fresh candidate alone; the stored flag plays no part, so
// a stored carved or live candidate is not refused for its own flag.
FsResult<void> same_identity(const RecoveryCandidate& stored, const RecoveryCandidate& fresh,
                             IdentityChecks checks) {
  if ((checks.id && fresh.filesystem_object != stored.filesystem_object) ||
      (checks.path && fresh.original_path != stored.original_path) ||
      (checks.name && fresh.original_name != stored.original_name) ||
      (checks.size && fresh.logical_size != stored.logical_size) ||
      (checks.deleted && !fresh.deleted))
    return std::unexpected(not_found(IDENTITY_CHANGED));
  return {};
}

// An iterator over an empty list, so callers can loop over it without a special case for providers
// that have nothing to list.
BoxedCandidateIterator no_candidates() { return zephrin::fs::vector_iterator({}); }

// Serves a deleted file on a FAT or exFAT volume. The parent names narrow the search to one
// folder, and the object id's entry offset picks the entry in it. Operations that are given a
// stored candidate go through checked, and differ in the members compared and in the kind of
// candidate built.
class DeletedEntryProvider final : public CandidateSource {
 public:
  DeletedEntryProvider(std::vector<std::string> parents, SharedVolumeFileSystem volume)
      : parents_(std::move(parents)), volume_(std::move(volume)) {}

  SharedFileSystem filesystem() const override { return volume_->filesystem; }

  FsResult<RefreshedCandidate> refresh(const RecoveryCandidate& stored) const override {
    // Asks for a metadata-only candidate with the full set of checks. The layout is read all the
    // same, since the extents are part of the answer.
    auto found = checked(stored, true, ALL_CHECKS);
    if (!found) return std::unexpected(found.error());
    return RefreshedCandidate{std::move(found->candidate), *found->layout->extents};
  }

  BoxedCandidateIterator candidates() const override {
    // The walk is filtered by the parent names and leaves live files out, and the wrapper drops
    // the folders, so the listing holds the deleted files under the known parent.
    return walk_candidates(
        file_only_walk(open_metadata_walk(volume_, nullptr, parents_, false, false)));
  }

  FsResult<RecoveryCandidate> candidate(const FileSystemObjectId& id) const override {
    // There is no stored candidate to compare with here, so the entry offset and the parent path
    // alone decide the match. The layout is not asked for, and found->layout stays empty.
    auto found = find_deleted_entry(parents_, *volume_, id, false, false);
    if (!found) return std::unexpected(found.error());
    return std::move(found->candidate);
  }

  FsResult<FileSystemObjectId> parse_reference(std::string_view text) const override {
    // The text form of a reference belongs to the file system, so the volume's own source parses
    // it. The pointer is used unchecked: open_candidate_provider creates this provider only when
    // the volume has a FAT or exFAT source.
    return volume_->candidate_source()->parse_reference(text);
  }

  FsResult<std::vector<Extent>> extents(const RecoveryCandidate& stored) const override {
    auto found = checked(stored, false, EXTENT_CHECKS);
    if (!found) return std::unexpected(found.error());
    return *found->layout->extents;
  }

  FsResult<BoxedStream> open_verified(const RecoveryCandidate& stored) const override {
    // The candidate is used for the comparison and then dropped, so the metadata-only form is
    // enough; the stream needs just the layout.
    auto found = checked(stored, true, ALL_CHECKS);
    if (!found) return std::unexpected(found.error());
    return stream_of(*found->layout);
  }

  FsResult<VerifiedContent> open_verified_layout(const RecoveryCandidate& stored,
                                                 bool want_extents) const override {
    // Unlike open_verified, this hands the candidate to the caller, so it asks for the fully built
    // one rather than the metadata-only form.
    auto found = checked(stored, false, ALL_CHECKS);
    if (!found) return std::unexpected(found.error());
    std::vector<Extent> list;
    // Copies the list, because the stream made below is given the same shared vector. Without
    // want_extents the caller gets an empty list, which does not mean that the file has no
    // extents.
    if (want_extents) list = *found->layout->extents;
    return VerifiedContent{std::move(found->candidate), std::move(list), stream_of(*found->layout)};
  }

 protected:
  FsResult<BoxedStream> open(const RecoveryCandidate& stored) const override {
    // Leaves the object id and the deleted flag out of the comparison, so this is looser than
    // open_verified: path, name and size must still agree.
    auto found = checked(stored, false, CONTENT_CHECKS);
    if (!found) return std::unexpected(found.error());
    return stream_of(*found->layout);
  }

 private:
  // The entry found again with its layout, the given members checked.
  FsResult<FoundEntry> checked(const RecoveryCandidate& stored, bool metadata_only,
                               IdentityChecks checks) const {
    // The order of the steps decides the error a caller sees: first that the entry is not at its
    // parent or cannot be read, then that its identity changed, and last that it has no stream.
    auto found =
        find_deleted_entry(parents_, *volume_, stored.filesystem_object, true, metadata_only);
    if (!found) return std::unexpected(found.error());
    if (auto same = same_identity(stored, found->candidate, checks); !same)
      return std::unexpected(same.error());
    // Callers dereference the layout without a test of their own, so a result without one must not
    // get past this point.
    if (!found->layout) return std::unexpected(not_found(NO_STREAM));
    return found;
  }

  static BoxedStream stream_of(const EntryLayout& layout) {
    // The length is passed beside the extents because extents describe space on the volume, while
    // the length says how many bytes belong to the file.
    return std::make_unique<zephrin::fs::ExtentReader>(layout.source, layout.extents,
                                                       layout.length);
  }

  std::vector<std::string> parents_;
  SharedVolumeFileSystem volume_;
};

// Serves a file that still exists. Operations on a stored candidate resolve it again through
// reopen_live_file, which also does the comparing, so no identity check appears here. Listing,
// reference parsing and refresh are not offered.
class LiveFileProvider final : public CandidateSource {
 public:
  LiveFileProvider(std::vector<std::string> parents, SharedVolumeFileSystem volume)
      : parents_(std::move(parents)), volume_(std::move(volume)) {}

  SharedFileSystem filesystem() const override { return volume_->filesystem; }
  FsResult<RefreshedCandidate> refresh(const RecoveryCandidate&) const override {
    return std::unexpected(not_found(NO_REVALIDATION));
  }
  BoxedCandidateIterator candidates() const override { return no_candidates(); }
  FsResult<RecoveryCandidate> candidate(const FileSystemObjectId& id) const override {
    // Resolves from the id and the parent names alone; with no stored candidate at hand, this is a
    // look-up and not a comparison.
    auto live = resolve_live_file(parents_, *volume_, id);
    if (!live) return std::unexpected(live.error());
    return std::move(live->candidate);
  }
  FsResult<FileSystemObjectId> parse_reference(std::string_view) const override {
    return std::unexpected(not_found(LIVE_FAIL));
  }
  FsResult<std::vector<Extent>> extents(const RecoveryCandidate& stored) const override {
    // The last argument asks for the extents; open passes false because it hands on only the
    // stream.
    auto live = reopen_live_file(parents_, *volume_, stored, true);
    if (!live) return std::unexpected(live.error());
    return std::move(live->extents);
  }
  FsResult<BoxedStream> open_verified(const RecoveryCandidate& stored) const override {
    // Can forward directly, since open already verifies the file; the two operations do not differ
    // for live files.
    return open(stored);
  }
  FsResult<VerifiedContent> open_verified_layout(const RecoveryCandidate& stored,
                                                 bool want_extents) const override {
    auto live = reopen_live_file(parents_, *volume_, stored, want_extents);
    if (!live) return std::unexpected(live.error());
    return VerifiedContent{std::move(live->candidate), std::move(live->extents),
                           std::move(live->stream)};
  }

 protected:
  // Verified on every call, like the checked operations.
  FsResult<BoxedStream> open(const RecoveryCandidate& stored) const override {
    auto live = reopen_live_file(parents_, *volume_, stored, false);
    if (!live) return std::unexpected(live.error());
    return std::move(live->stream);
  }

 private:
  std::vector<std::string> parents_;
  SharedVolumeFileSystem volume_;
};

// Serves deleted directories of the whole volume, so it holds no parent names. It can list
// directories and rebuild one from its id, but it has no file system to hand out and no content.
class DirectoryProvider final : public CandidateSource {
 public:
  explicit DirectoryProvider(SharedVolumeFileSystem volume) : volume_(std::move(volume)) {}

  SharedFileSystem filesystem() const override { return nullptr; }
  FsResult<RefreshedCandidate> refresh(const RecoveryCandidate&) const override {
    return std::unexpected(not_found(NO_REVALIDATION));
  }
  BoxedCandidateIterator candidates() const override {
    // With no parent filter the walk covers the volume, and the wrapper keeps only the
    // directories.
    return walk_candidates(
        directory_only_walk(open_metadata_walk(volume_, nullptr, std::nullopt, false, false)));
  }
  FsResult<RecoveryCandidate> candidate(const FileSystemObjectId& id) const override {
    return find_deleted_directory(*volume_, id);
  }
  FsResult<FileSystemObjectId> parse_reference(std::string_view) const override {
    return std::unexpected(FsError::unsupported(DIRECTORY_IDENTITY));
  }
  FsResult<std::vector<Extent>> extents(const RecoveryCandidate&) const override {
    // Succeeds with an empty list, without looking the directory up, so a result here says nothing
    // about whether the directory is still present.
    return std::vector<Extent>{};
  }
  FsResult<BoxedStream> open_verified(const RecoveryCandidate& stored) const override {
    // Goes through the layout version so that a missing or changed directory is reported as such,
    // before the refusal for having no content.
    auto content = open_verified_layout(stored, false);
    if (!content) return std::unexpected(content.error());
    return std::move(content->stream);
  }
  // Never succeeds: the directory is found and checked, and then it has no
  // content to give.
  FsResult<VerifiedContent> open_verified_layout(const RecoveryCandidate& stored,
                                                 bool) const override {
    auto fresh = find_deleted_directory(*volume_, stored.filesystem_object);
    if (!fresh) return std::unexpected(fresh.error());
    // Sizes are compared as well, so the stored candidate must carry the same size value, or the
    // same lack of one, as a freshly built directory candidate.
    if (auto same = same_identity(stored, *fresh, ALL_CHECKS); !same)
      return std::unexpected(same.error());
    auto stream = open(*fresh);
    if (!stream) return std::unexpected(stream.error());
    return VerifiedContent{std::move(*fresh), {}, std::move(*stream)};
  }

 protected:
  FsResult<BoxedStream> open(const RecoveryCandidate&) const override {
    return std::unexpected(FsError::unsupported(DIRECTORY_NO_CONTENT));
  }

 private:
  SharedVolumeFileSystem volume_;
};

// Answers for entries known from the journal alone. It has no members and never touches a volume,
// which is why one instance can serve all of them.
class JournalOnlyProvider final : public CandidateSource {
 public:
  SharedFileSystem filesystem() const override { return nullptr; }
  FsResult<RefreshedCandidate> refresh(const RecoveryCandidate&) const override {
    // Gives the message about extent revalidation, as the live and directory providers do, and not
    // the journal refusal that the other operations return.
    return std::unexpected(not_found(NO_REVALIDATION));
  }
  BoxedCandidateIterator candidates() const override { return no_candidates(); }
  FsResult<RecoveryCandidate> candidate(const FileSystemObjectId&) const override {
    return refusal();
  }
  FsResult<FileSystemObjectId> parse_reference(std::string_view) const override {
    return refusal();
  }
  FsResult<std::vector<Extent>> extents(const RecoveryCandidate&) const override {
    return refusal();
  }
  FsResult<BoxedStream> open_verified(const RecoveryCandidate&) const override { return refusal(); }
  FsResult<VerifiedContent> open_verified_layout(const RecoveryCandidate&, bool) const override {
    return refusal();
  }

 protected:
  FsResult<BoxedStream> open(const RecoveryCandidate&) const override { return refusal(); }

 private:
  // Returns the bare unexpected value, which converts to an FsResult of any type, so one helper
  // serves methods with different results.
  static std::unexpected<FsError> refusal() {
    return std::unexpected(not_found(JOURNAL_ONLY_REFUSAL));
  }
};

// Walks the tree under the parent names until an entry matches the offset, is deleted, is not a
// folder and has a path under those parents. The offset alone is not enough: the slot may since
// have been taken by a live file. Candidate and layout are built from that one entry.
FsResult<FoundEntry> find_fat_entry(const std::vector<std::string>& parents,
                                    const zephrin::fat::FatCandidateSource& source,
                                    std::uint64_t offset, bool with_extents, bool metadata_only) {
  const zephrin::fat::FatVolume& volume = source.volume();
  auto walk = zephrin::fat::fat_tree_walk(volume, zephrin::fs::WalkFilter{parents, false}, nullptr);
  while (auto step = walk.next()) {
    // An unreadable folder ends the search with its own error. Passing over it could report the
    // entry as gone when it was merely out of reach.
    if (auto* bad = std::get_if<zephrin::fat::FatTreeWalk::Unreadable>(&*step))
      return std::unexpected(zephrin::fat::fat_error_to_fs_error(bad->error));
    auto& listed = std::get<zephrin::fat::FatTreeWalk::Listed>(*step);
    const zephrin::fat::FatDirEntry& e = listed.entry;
    if (e.entry_offset != offset || !e.deleted || e.is_directory() ||
        !path_starts_with(listed.path, parents, parents.size()))
      continue;
    // The entry and path are moved out of the step, and e refers to that same entry, so code from
    // here on must read walked and not e or listed.
    const zephrin::fat::FatWalkEntry walked{std::move(listed.entry), std::move(listed.path),
                                            listed.under_deleted};
    FoundEntry found{metadata_only
                         ? zephrin::fat::fat_metadata_candidate(volume, source.settings(), walked)
                         : zephrin::fat::fat_deleted_candidate(volume, source.settings(), walked),
                     std::nullopt};
    // A layout that cannot be worked out fails the whole look-up, so a caller who asked for
    // extents does not get a candidate without them.
    if (with_extents) {
      auto layout = zephrin::fat::fat_file_extents(volume, walked.entry);
      if (!layout) return std::unexpected(zephrin::fat::fat_error_to_fs_error(layout.error()));
      found.layout = EntryLayout{layout->source, layout->extents, layout->length};
    }
    return found;
  }
  return std::unexpected(not_found(ENTRY_NOT_AT_PARENT));
}

// Follows the same steps as the FAT search, with one more condition on the entry and the exFAT
// builders for the candidate and the layout.
FsResult<FoundEntry> find_exfat_entry(const std::vector<std::string>& parents,
                                      const zephrin::exfat::ExFatCandidateSource& source,
                                      std::uint64_t offset, bool with_extents, bool metadata_only) {
  const zephrin::exfat::ExFatVolume& volume = *source.volume();
  auto walk =
      zephrin::exfat::exfat_tree_walk(volume, zephrin::fs::WalkFilter{parents, false}, nullptr);
  while (auto step = walk.next()) {
    if (auto* bad = std::get_if<zephrin::exfat::ExFatTreeWalk::Unreadable>(&*step))
      return std::unexpected(zephrin::exfat::exfat_error_to_fs_error(bad->error));
    auto& listed = std::get<zephrin::exfat::ExFatTreeWalk::Listed>(*step);
    const zephrin::exfat::ExFatFileEntry& e = listed.entry;
    // An entry whose recorded length is implausible for the volume counts as no match, so the
    // search goes on and may end with the same error as for a missing entry.
    if (e.entry_offset != offset || !e.deleted || e.is_directory() ||
        !path_starts_with(listed.path, parents, parents.size()) ||
        !exfat_length_plausible(volume, e))
      continue;
    // From here e refers to a moved-from entry, as in the FAT search; walked holds the values.
    const zephrin::exfat::ExFatWalkEntry walked{std::move(listed.entry), std::move(listed.path),
                                                listed.under_deleted};
    FoundEntry found{metadata_only ? zephrin::exfat::exfat_metadata_candidate(source, walked)
                                   : zephrin::exfat::exfat_deleted_candidate(source, walked),
                     std::nullopt};
    if (with_extents) {
      auto layout = zephrin::exfat::exfat_file_extents(volume, walked.entry);
      if (!layout) return std::unexpected(zephrin::exfat::exfat_error_to_fs_error(layout.error()));
      // Takes the logical length of the layout as the stream's length.
      found.layout = EntryLayout{layout->source, layout->extents, layout->logical_length};
    }
    return found;
  }
  return std::unexpected(not_found(ENTRY_NOT_AT_PARENT));
}

}  // namespace

FsResult<FoundEntry> find_deleted_entry(const std::vector<std::string>& parents,
                                        const VolumeFileSystem& volume,
                                        const FileSystemObjectId& id, bool with_extents,
                                        bool metadata_only) {
  // The kind of id and the kind of volume must agree. A FAT id on an exFAT volume, or an NTFS id
  // on any volume, falls through to the not-found error without a walk.
  if (const auto* fat = std::get_if<zephrin::fs::FatObject>(&id); fat && volume.fat)
    return find_fat_entry(parents, *volume.fat, fat->entry_offset, with_extents, metadata_only);
  if (const auto* ex = std::get_if<zephrin::fs::ExFatObject>(&id); ex && volume.exfat)
    return find_exfat_entry(parents, *volume.exfat, ex->entry_offset, with_extents, metadata_only);
  return std::unexpected(not_found(ENTRY_NOT_AT_PARENT));
}

// Tries the one branch that fits both the id and the volume. A branch that finds nothing does not
// return by itself but falls through to the common error at the end, as does an id of the wrong
// kind.
FsResult<RecoveryCandidate> find_deleted_directory(const VolumeFileSystem& volume,
                                                   const FileSystemObjectId& id) {
  if (const auto* fat = std::get_if<zephrin::fs::FatObject>(&id); fat && volume.fat) {
    const zephrin::fat::FatCandidateSource& source = *volume.fat;
    // No filter is given, because only the id is known here and it carries no path; the cost is a
    // walk that may cover the whole tree.
    auto walk = zephrin::fat::fat_tree_walk(source.volume(), std::nullopt, nullptr);
    while (auto step = walk.next()) {
      auto* listed = std::get_if<zephrin::fat::FatTreeWalk::Listed>(&*step);
      if (listed == nullptr) continue;  // unreadable folders are passed over here
      const zephrin::fat::FatDirEntry& e = listed->entry;
      if (!e.deleted || !e.is_directory() || e.entry_offset != fat->entry_offset) continue;
      const zephrin::fat::FatWalkEntry walked{std::move(listed->entry), std::move(listed->path),
                                              listed->under_deleted};
      return mark_deleted_directory(
          zephrin::fat::fat_deleted_candidate(source.volume(), source.settings(), walked));
    }
  } else if (const auto* ex = std::get_if<zephrin::fs::ExFatObject>(&id); ex && volume.exfat) {
    const zephrin::exfat::ExFatCandidateSource& source = *volume.exfat;
    auto walk = zephrin::exfat::exfat_tree_walk(*source.volume(), std::nullopt, nullptr);
    while (auto step = walk.next()) {
      auto* listed = std::get_if<zephrin::exfat::ExFatTreeWalk::Listed>(&*step);
      // As in the FAT branch, a folder that cannot be read does not end the search, so a directory
      // inside it ends up reported as gone.
      if (listed == nullptr) continue;
      const zephrin::exfat::ExFatFileEntry& e = listed->entry;
      if (!e.deleted || !e.is_directory() || e.entry_offset != ex->entry_offset) continue;
      zephrin::exfat::ExFatWalkEntry walked{std::move(listed->entry), std::move(listed->path),
                                            listed->under_deleted};
      // exFAT records a length for folders too. Both lengths are cleared before the candidate is
      // built, so that the folder's own entry data is not taken for file content.
      walked.entry.data_length = 0;
      walked.entry.valid_data_length = 0;
      return mark_deleted_directory(zephrin::exfat::exfat_deleted_candidate(source, walked));
    }
  } else if (const auto* nt = std::get_if<zephrin::fs::NtfsObject>(&id); nt && volume.ntfs) {
    const zephrin::ntfs::NtfsUndeleteSource& source = *volume.ntfs;
    auto file = zephrin::ntfs::load_mft_file(*source.volume(), nt->record);
    // Every failure to load the record becomes a not-found error that keeps the original message,
    // so callers need not tell a bad record from a missing one.
    if (!file) return std::unexpected(FsError::not_found(file.error().message()));
    const zephrin::ntfs::NtfsFile& f = *file;
    // The record must be free, or the directory is still live; a base record, since an extension
    // record only continues another one; marked as a directory; and named, since a path cannot be
    // built without a name. The volume's root in record 5, for instance, is in use and so is
    // refused.
    if (!f.in_use && f.is_base_record && f.is_directory && !f.file_names.empty()) {
      zephrin::ntfs::NtfsTree tree = zephrin::ntfs::new_ntfs_tree(source.volume());
      const zephrin::ntfs::NtfsPath path = zephrin::ntfs::build_ntfs_tree(tree, f);
      return mark_deleted_directory(
          zephrin::ntfs::ntfs_deleted_candidate(source, f, path, nullptr, true));
    }
  }
  return std::unexpected(not_found(DIRECTORY_GONE));
}

// The order of the tests matters: the deleted or carved branch returns in every case, so what
// follows deals with live candidates only. The volume must not be null, as its members are read
// without a check.
std::expected<zephrin::fs::SharedCandidateSource, std::string> open_candidate_provider(
    SharedVolumeFileSystem volume, const RecoveryCandidate& candidate, bool is_directory,
    bool include_live) {
  // Carved files are recognised by their id and not by the deleted flag, which may be unset;
  // without this test they would be treated as live files and refused for want of scope or path.
  const bool carved =
      std::holds_alternative<zephrin::fs::CarvedObject>(candidate.filesystem_object);
  if (candidate.deleted || carved) {
    if (is_directory) return open_directory_provider(std::move(volume));
    // The special provider needs a path to know which folder to search. A pathless candidate, or
    // one on another file system, is left to the volume's own source below.
    if (candidate.original_path && (volume->fat || volume->exfat)) {
      return std::make_shared<const DeletedEntryProvider>(
          parent_components(*candidate.original_path), std::move(volume));
    }
    auto own = volume->candidate_source();
    if (!own) return std::unexpected(std::string(NO_METADATA_SOURCE));
    return own;
  }
  // A live directory gets the scope message even when live files are included, as no provider
  // serves it.
  if (is_directory || !include_live) return std::unexpected(std::string(LIVE_SCOPE_REQUIRED));
  if (!candidate.original_path) return std::unexpected(std::string(LIVE_PATH_MISSING));
  return std::make_shared<const LiveFileProvider>(parent_components(*candidate.original_path),
                                                  std::move(volume));
}

zephrin::fs::SharedCandidateSource open_directory_provider(SharedVolumeFileSystem volume) {
  return std::make_shared<const DirectoryProvider>(std::move(volume));
}

zephrin::fs::SharedCandidateSource journal_only_provider() {
  // A function-local static is initialised once even when threads race to the first call, so every
  // caller gets the same pointer and may compare it.
  static const zephrin::fs::SharedCandidateSource shared =
      std::make_shared<const JournalOnlyProvider>();
  return shared;
}

// Two owners are the same when neither orders before the other, which compares the shared control
// block and not the stored address or the contents. A null owner equals nothing, not even another
// null one, so such a key does not equal itself and must not be relied on for look-ups.
bool entry_key_eq(const CachedEntryKey& a, const CachedEntryKey& b) {
  return a.name == b.name && a.owner && !a.owner.owner_before(b.owner) &&
         !b.owner.owner_before(a.owner);
}

}  // namespace kld::engine
