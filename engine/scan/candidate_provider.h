// The providers through which every candidate of a scan is reopened: to
// revalidate it, list its neighbours, rebuild it from its object id, and read
// its content or extents. Beside the file systems' own candidate sources
// there are four kinds: a deleted FAT or exFAT entry looked up under its
// known parent folder, a live file (verified on every access), a deleted
// directory, and the journal-only metadata that has no content at all. Each
// operation reads the volume again; providers keep nothing between calls.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/scan/volume_probe.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/extent.h"
#include "zephrin/fs/fs_error.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/fs/object_id.h"

namespace kld::engine {

inline constexpr const char* LIVE_SCOPE_REQUIRED =
    "Live file requires explicit virtual partition scope";
inline constexpr const char* LIVE_PATH_MISSING = "Live file path missing";
inline constexpr const char* ENTRY_NOT_AT_PARENT =
    "Original entry is no longer readable at its known parent path";
inline constexpr const char* DIRECTORY_GONE = "Deleted directory no longer present";
inline constexpr const char* IDENTITY_CHANGED = "File identity changed";
inline constexpr const char* NO_STREAM = "No stream";
inline constexpr const char* NO_REVALIDATION = "Metadata-only extent revalidation unavailable";
inline constexpr const char* DIRECTORY_NO_CONTENT = "Directory has no file content";
inline constexpr const char* DIRECTORY_IDENTITY = "Use directory object identity";
inline constexpr const char* JOURNAL_ONLY_REFUSAL =
    "Journal-only metadata has no verified content or directory identity";

// The provider a scan attaches to a candidate of the volume. A deleted or
// carved candidate gets the directory provider when it is a directory, the
// deleted-entry provider when it has a path on a FAT or exFAT volume, else
// the volume's own candidate source; a live one gets the live-file provider,
// but only inside a scope that includes live files and with a path.
std::expected<zephrin::fs::SharedCandidateSource, std::string> open_candidate_provider(
    SharedVolumeFileSystem volume, const zephrin::fs::RecoveryCandidate& candidate,
    bool is_directory, bool include_live);

// The provider of every deleted directory of the volume.
zephrin::fs::SharedCandidateSource open_directory_provider(SharedVolumeFileSystem volume);

// The one provider every journal-only candidate shares.
zephrin::fs::SharedCandidateSource journal_only_provider();

// A deleted file's content as a stream needs.
struct EntryLayout {
  zephrin::block::SharedSource source;
  std::shared_ptr<const std::vector<zephrin::fs::Extent>> extents;
  std::uint64_t length = 0;
};

struct FoundEntry {
  zephrin::fs::RecoveryCandidate candidate;
  std::optional<EntryLayout> layout;  // only when asked for
};

// The deleted FAT or exFAT file at the object id's entry offset, found again
// in the folder the parent components name (no other folder is entered); a
// metadata-only or a fully checked candidate, with its layout when asked for.
zephrin::fs::FsResult<FoundEntry> find_deleted_entry(const std::vector<std::string>& parents,
                                                     const VolumeFileSystem& volume,
                                                     const zephrin::fs::FileSystemObjectId& id,
                                                     bool with_extents, bool metadata_only);

// The deleted directory the object id names, found by walking the whole
// volume (FAT, exFAT) or by reading its record (NTFS; its sequence number is
// not compared).
zephrin::fs::FsResult<zephrin::fs::RecoveryCandidate> find_deleted_directory(
    const VolumeFileSystem& volume, const zephrin::fs::FileSystemObjectId& id);

// The key under which a session's restored entries are looked up: the
// entry's name and the shared object that owns it.
struct CachedEntryKey {
  std::string name;
  std::shared_ptr<const void> owner;
};

// Equal name bytes and the very same owner object (its identity, not the
// equality of its contents).
bool entry_key_eq(const CachedEntryKey& a, const CachedEntryKey& b);

}  // namespace kld::engine
