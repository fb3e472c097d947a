// The metadata walks of a scan: for every NTFS, FAT or exFAT volume, one walk
// that yields a recovery candidate for each deleted file and deleted
// directory the metadata still describes and, inside a virtual partition
// that asks for them, a metadata-only candidate for each live file. The same
// walk restricted to one path lists a folder's deleted files for the
// candidate providers. Nothing is read before the first item is asked for;
// items come one at a time and a whole volume is never held as a list.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/scan/volume_probe.h"
#include "engine/sources/scan_control.h"
#include "zephrin/block/cancel_hook.h"
#include "zephrin/exfat/volume.h"
#include "zephrin/exfat/walk.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/fs_error.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/fs/path_components.h"

namespace kld::engine {

using zephrin::fs::FsError;
using zephrin::fs::RecoveryCandidate;

inline constexpr const char* DELETED_DIRECTORY_REASON =
    "Deleted directory record; only its name and path will be recreated.";
inline constexpr const char* LIVE_METADATA_REASON = "Live metadata; content not verified";
inline constexpr const char* LIVE_METADATA_NOTE =
    "Live file in virtual partition; allocation and content are independently rechecked on "
    "access.";
inline constexpr const char* INCOMPLETE_NAME_NOTE =
    "Deleted filename may be incomplete or unverified";

struct WalkCandidate {
  RecoveryCandidate candidate;
  bool is_directory = false;  // a deleted directory
};

// One step of a walk: a candidate, or the error of an entry or directory that
// could not be read (the walk goes on after it).
using WalkItem = std::expected<WalkCandidate, FsError>;

struct WalkSizeHint {
  std::uint64_t lower = 0;             // items built and not yet handed out
  std::optional<std::uint64_t> upper;  // known once nothing is left to read
};

class MetadataWalk {
 public:
  virtual ~MetadataWalk() = default;
  // The next item; nullopt at the end.
  virtual std::optional<WalkItem> next() = 0;
  virtual WalkSizeHint size_hint() const { return {}; }
  // Consumes n items exactly as n calls of next() would (error items count);
  // answers how many there were.
  std::uint64_t skip(std::uint64_t n);
  // The item after n skipped ones.
  std::optional<WalkItem> nth(std::uint64_t n);
};

using BoxedMetadataWalk = std::unique_ptr<MetadataWalk>;

// The walk of the volume's kind; a volume without a walk yields nothing.
// With a control the walk ends early, without an error item, when the
// calling thread's interactive scope has ended or the control is cancelled
// or stopped; outside a scope it waits while the control is paused. Without
// one it never waits or stops. The filter keeps the walk to one folder and
// what lies below it; `fast_metadata` makes deleted files metadata-only
// candidates; `include_live` adds live files.
BoxedMetadataWalk open_metadata_walk(SharedVolumeFileSystem volume, ScanControlPtr control,
                                     std::optional<std::vector<std::string>> path_filter,
                                     bool fast_metadata, bool include_live);

// Error items and the items that are not directories.
BoxedMetadataWalk file_only_walk(BoxedMetadataWalk walk);
// Error items and the directory items.
BoxedMetadataWalk directory_only_walk(BoxedMetadataWalk walk);
// The walk as a candidate listing (the directory flag is dropped).
zephrin::fs::BoxedCandidateIterator walk_candidates(BoxedMetadataWalk walk);

// A live file's candidate as a walk offers it: not deleted, metadata only,
// no allocation evidence, the incomplete-name note replaced by the live-file
// note, and the unassessed verdict "Live metadata; content not verified".
RecoveryCandidate mark_live_metadata(RecoveryCandidate candidate);

// A deleted directory's candidate: no logical size, and the unassessed
// verdict that only its name and path will be recreated.
RecoveryCandidate mark_deleted_directory(RecoveryCandidate candidate);

// An exFAT entry whose length the volume can hold: the clusters it needs
// within the cluster count, the length within the source, and for a
// no-FAT-chain entry with clusters a first cluster whose run ends in the heap.
bool exfat_length_plausible(const zephrin::exfat::ExFatVolume& volume,
                            const zephrin::exfat::ExFatFileEntry& entry);

using zephrin::fs::parent_components;
using zephrin::fs::path_components;
using zephrin::fs::path_prefix_compatible;
using zephrin::fs::path_starts_with;

// The library's cancel question answered by the scan's continue check.
class WalkContinueHook final : public zephrin::block::CancelHook {
 public:
  explicit WalkContinueHook(ScanControlPtr control) : control_(std::move(control)) {}
  bool cancel_requested() const override;

 private:
  ScanControlPtr control_;
};

}  // namespace kld::engine
