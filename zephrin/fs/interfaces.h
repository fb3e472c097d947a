// The two interfaces through which the rest of the system uses any file
// system: FileSystem (geometry, allocation, owners, free space) and
// CandidateSource (listing, rebuilding and opening recovery candidates).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zephrin/fs/candidate.h"
#include "zephrin/fs/extent.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/fs/fs_error.h"
#include "zephrin/fs/object_id.h"
#include "zephrin/fs/owner_index.h"
#include "zephrin/fs/stream.h"

namespace zephrin::fs {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Allocation unit in bytes; a stored 0 reads as 1.
  virtual std::uint32_t cluster_size() const = 0;
  // Volume size in bytes, saturating at the largest u64.
  virtual std::uint64_t size_bytes() const = 0;
  virtual bool has_allocation_map() const = 0;
  // Volume byte offset of the first cluster.
  virtual std::uint64_t data_offset() const = 0;
  // Bounded walk of the directories for live owners; absent when the file
  // system has no such walk.
  virtual std::optional<DirectoryOwnerScan> scan_directory_owners(
      std::uint64_t position_limit, const StopPredicate& stop) const = 0;
  // Owners of the query extents (sorted, non-overlapping) from the record
  // owner index; absent when there is none or it is busy (callers that must
  // tell those apart use scan_record_owners_outcome). `should_stop` is
  // asked as the scan proceeds, `query_stop` is handed to the index query.
  virtual std::optional<OwnerQuery> scan_record_owners(const std::vector<Extent>& query,
                                                       const FileSystemObjectId& examined,
                                                       std::uint64_t record_budget,
                                                       const StopPredicate& should_stop,
                                                       const StopPredicate& query_stop) const = 0;
  // The record owner scan with every answer told apart. The default wraps
  // scan_record_owners: an answer, or Unsupported when it answers absent. A
  // file system whose scan can be busy overrides this.
  virtual OwnerScanOutcome scan_record_owners_outcome(const std::vector<Extent>& query,
                                                      const FileSystemObjectId& examined,
                                                      std::uint64_t record_budget,
                                                      const StopPredicate& should_stop,
                                                      const StopPredicate& query_stop) const;
  // Every free cluster, as maximal runs in ascending order.
  virtual FsResult<std::vector<Extent>> free_extents() const = 0;
  virtual ClusterUsage cluster_usage(std::uint64_t offset, std::uint64_t length) const = 0;
  // Allocated bytes of live files past their ends, normalised; nullopt when
  // the file system has none to give.
  virtual FsResult<std::optional<std::vector<Extent>>> slack_extents() const = 0;
};

using SharedFileSystem = std::shared_ptr<const FileSystem>;

// The clusters a byte range touches, by the rules every implementation of
// cluster_usage shares. nullopt for a zero length.
struct ClusterSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;    // inclusive
  bool before_data = false;  // the range begins before data_offset
  // last - first + 1, saturating.
  std::uint64_t count() const { return last - first == UINT64_MAX ? UINT64_MAX : last - first + 1; }
};
std::optional<ClusterSpan> touched_clusters(std::uint64_t offset, std::uint64_t length,
                                            std::uint64_t data_offset, std::uint32_t cluster_size);

// cluster_usage by the shared rules: `mapped_clusters` is the number of
// clusters the allocation map covers (already limited to the volume's cluster
// count), nullopt without a map; `allocated_in(first, count)` counts the
// allocated clusters among [first, first + count) of the map.
ClusterUsage count_cluster_usage(
    std::uint64_t offset, std::uint64_t length, std::uint64_t data_offset,
    std::uint32_t cluster_size, std::optional<std::uint64_t> mapped_clusters,
    const std::function<std::uint64_t(std::uint64_t first, std::uint64_t count)>& allocated_in);

// Lists candidates one at a time; nullopt at the end.
class CandidateIterator {
 public:
  virtual ~CandidateIterator() = default;
  virtual std::optional<FsResult<RecoveryCandidate>> next() = 0;
};
using BoxedCandidateIterator = std::unique_ptr<CandidateIterator>;

// An iterator that yields one error and ends: a listing that cannot start.
BoxedCandidateIterator error_iterator(FsError error);
// An iterator over items already made.
BoxedCandidateIterator vector_iterator(std::vector<FsResult<RecoveryCandidate>> items);

struct VerifiedContent {
  RecoveryCandidate candidate;  // as rebuilt from the current volume
  std::vector<Extent> extents;  // empty when not wanted or not available
  BoxedStream stream;
};

struct RefreshedCandidate {
  RecoveryCandidate candidate;
  std::vector<Extent> extents;
};

class CandidateSource {
 public:
  virtual ~CandidateSource() = default;

  // 0: the file system this source reads.
  virtual SharedFileSystem filesystem() const = 0;
  // 1: the candidate rebuilt from the current volume, with its extents.
  virtual FsResult<RefreshedCandidate> refresh(const RecoveryCandidate& candidate) const = 0;
  // 2: every candidate of the origin.
  virtual BoxedCandidateIterator candidates() const = 0;
  // 3: the candidate rebuilt from an object id.
  virtual FsResult<RecoveryCandidate> candidate(const FileSystemObjectId& id) const = 0;
  // 4: the object id a reference text names.
  virtual FsResult<FileSystemObjectId> parse_reference(std::string_view text) const = 0;
  // 6: the content's extents.
  virtual FsResult<std::vector<Extent>> extents(const RecoveryCandidate& candidate) const = 0;
  // 7: the content stream after the identity check of open_verified_layout.
  virtual FsResult<BoxedStream> open_verified(const RecoveryCandidate& candidate) const;
  // 8: rebuild with candidate(), require the same identity (the default
  // check), open, and take the extents when wanted.
  virtual FsResult<VerifiedContent> open_verified_layout(const RecoveryCandidate& candidate,
                                                         bool want_extents) const;

 protected:
  // 5: the content stream, owned by the caller, without an identity check:
  // whatever the candidate's storage holds now. Only open_verified_layout
  // (and a source that verified the candidate in the same operation) calls it.
  virtual FsResult<BoxedStream> open(const RecoveryCandidate& candidate) const = 0;

 private:
  friend struct CandidateSourceTestAccess;
};

using SharedCandidateSource = std::shared_ptr<const CandidateSource>;

// The default identity check: same object id, logical size, name and path,
// and still deleted; otherwise NotFound "File identity changed".
FsResult<void> check_same_identity(const RecoveryCandidate& stored,
                                   const RecoveryCandidate& rebuilt);

}  // namespace zephrin::fs
