// Deleted MFT records as recovery candidates, and NtfsUndeleteSource: the
// per-volume object that builds them and answers both the candidate-source
// and the file-system interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/fs/owner_index.h"
#include "zephrin/health/verdict.h"
#include "zephrin/ntfs/bitmap.h"
#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/mft.h"
#include "zephrin/ntfs/scan_support.h"
#include "zephrin/ntfs/tree.h"
#include "zephrin/ntfs/volume.h"

namespace zephrin::ntfs {

using zephrin::fs::FsResult;
using zephrin::fs::RecoveryCandidate;

inline constexpr std::uint64_t STRUCTURED_CONTENT_LIMIT = 268'435'456;
inline constexpr std::uint64_t CONTENT_ZERO_SAMPLES = 64;

using zephrin::fs::OwnerScanOutcome;

// Reads records in windows of 1 MiB, falling back to single-record reads for
// a window that did not read whole. Record numbers must increase.
class MftBatchReader {
 public:
  explicit MftBatchReader(const MftReader& mft);
  NtfsResult<FileRecord> read_batched_record(std::uint64_t number);
  std::uint64_t record_count() const { return record_count_; }

 private:
  std::vector<std::uint8_t> buffer_;
  const MftReader* mft_;
  std::uint64_t window_end_ = 0;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_records_ = 1;
  std::uint64_t record_count_ = 0;
  std::uint32_t record_size_ = 0;
  bool window_ok_ = false;
};

class NtfsUndeleteSource final : public zephrin::fs::CandidateSource,
                                 public zephrin::fs::FileSystem,
                                 public std::enable_shared_from_this<NtfsUndeleteSource> {
  struct Key {};

 public:
  NtfsUndeleteSource(Key, std::optional<NtfsBitmap> bitmap, SharedVolume volume,
                     kld::base::Uuid source_id, zephrin::fs::StorageEvidence storage);

  const std::optional<NtfsBitmap>& bitmap() const { return bitmap_; }
  const SharedVolume& volume() const { return volume_; }
  const kld::base::Uuid& source_id() const { return source_id_; }
  std::uint64_t structured_limit() const { return structured_limit_; }
  const zephrin::fs::StorageEvidence& storage() const { return storage_; }
  bool validate_content() const { return validate_content_; }
  // Set before the source is shared (the scan engine samples zeros only).
  void set_validate_content(bool on) { validate_content_ = on; }
  const zephrin::health::HealthPolicy& health_settings() const { return health_settings_; }

  // CandidateSource
  zephrin::fs::SharedFileSystem filesystem() const override;
  FsResult<zephrin::fs::RefreshedCandidate> refresh(
      const RecoveryCandidate& candidate) const override;
  zephrin::fs::BoxedCandidateIterator candidates() const override;
  FsResult<RecoveryCandidate> candidate(const zephrin::fs::FileSystemObjectId& id) const override;
  FsResult<zephrin::fs::FileSystemObjectId> parse_reference(std::string_view text) const override;
  // Unchecked like open() below, with the same rule for its callers.
  FsResult<std::vector<zephrin::fs::Extent>> extents(
      const RecoveryCandidate& candidate) const override;
  FsResult<zephrin::fs::BoxedStream> open_verified(
      const RecoveryCandidate& candidate) const override;
  FsResult<zephrin::fs::VerifiedContent> open_verified_layout(const RecoveryCandidate& candidate,
                                                              bool want_extents) const override;

  // FileSystem
  std::uint32_t cluster_size() const override;
  std::uint64_t size_bytes() const override;
  bool has_allocation_map() const override { return bitmap_.has_value(); }
  std::uint64_t data_offset() const override { return 0; }
  std::optional<zephrin::fs::DirectoryOwnerScan> scan_directory_owners(
      std::uint64_t, const zephrin::fs::StopPredicate&) const override {
    return std::nullopt;
  }
  // Absent both when busy and when unavailable; see scan_record_owners_outcome.
  std::optional<zephrin::fs::OwnerQuery> scan_record_owners(
      const std::vector<zephrin::fs::Extent>& query,
      const zephrin::fs::FileSystemObjectId& examined, std::uint64_t record_budget,
      const zephrin::fs::StopPredicate& should_stop,
      const zephrin::fs::StopPredicate& query_stop) const override;
  FsResult<std::vector<zephrin::fs::Extent>> free_extents() const override;
  zephrin::fs::ClusterUsage cluster_usage(std::uint64_t offset,
                                          std::uint64_t length) const override;
  FsResult<std::optional<std::vector<zephrin::fs::Extent>>> slack_extents() const override;

  // The owner scan with Busy and Unavailable told apart from an answer.
  OwnerScanOutcome scan_record_owners_outcome(
      const std::vector<zephrin::fs::Extent>& query,
      const zephrin::fs::FileSystemObjectId& examined, std::uint64_t record_budget,
      const zephrin::fs::StopPredicate& should_stop,
      const zephrin::fs::StopPredicate& query_stop) const override;

 protected:
  // Unchecked: opens whatever the record's stream holds now, with an
  // identity check only for compressed content. A record reused by a live
  // file gives that file's bytes, so only a caller that verified the
  // candidate in the same operation (refresh or open_verified_layout just
  // before) may use it; preview and recovery use open_verified or
  // open_verified_layout.
  FsResult<zephrin::fs::BoxedStream> open(const RecoveryCandidate& candidate) const override;

 private:
  friend std::shared_ptr<NtfsUndeleteSource> load_ntfs_bitmap(SharedVolume volume,
                                                              zephrin::fs::StorageEvidence storage);

  // The full identity check; `full` rebuilds with content checks and health.
  // Gives the rebuilt candidate with the file it was rebuilt from, so the
  // content opened afterwards is that of the record that was checked.
  FsResult<std::pair<RecoveryCandidate, NtfsFile>> verify_identity(const RecoveryCandidate& stored,
                                                                   bool full,
                                                                   const char* changed_text) const;
  void advance_owner_scan(std::uint64_t record_budget,
                          const zephrin::fs::StopPredicate& should_stop) const;

  std::optional<NtfsBitmap> bitmap_;
  SharedVolume volume_;
  kld::base::Uuid source_id_;
  std::uint64_t structured_limit_ = STRUCTURED_CONTENT_LIMIT;
  mutable std::mutex owner_scan_mutex_;
  mutable zephrin::fs::OwnerIndex owner_index_;  // guarded by owner_scan_mutex_
  mutable bool owner_scan_broken_ = false;       // guarded by owner_scan_mutex_
  zephrin::fs::StorageEvidence storage_;
  bool validate_content_ = true;
  zephrin::health::HealthPolicy health_settings_{};
};

using SharedUndeleteSource = std::shared_ptr<const NtfsUndeleteSource>;

// Never fails: an unreadable $Bitmap leaves the allocation evidence unknown.
std::shared_ptr<NtfsUndeleteSource> load_ntfs_bitmap(SharedVolume volume,
                                                     zephrin::fs::StorageEvidence storage);

// One candidate of a record's stream (or of the record without one). Never
// fails: problems become diagnostics and health reasons.
RecoveryCandidate ntfs_deleted_candidate(const NtfsUndeleteSource& source, const NtfsFile& file,
                                         const NtfsPath& path, const DataStream* stream,
                                         bool metadata_only);

// One candidate per stream, in file order.
std::vector<RecoveryCandidate> stream_candidates(const NtfsUndeleteSource& source,
                                                 const NtfsFile& file, const NtfsPath& path,
                                                 bool metadata_only);

// Every candidate of a record, ordered; one stream-less candidate when the
// record has no data stream.
std::vector<RecoveryCandidate> ntfs_record_candidates(const NtfsUndeleteSource& source,
                                                      const NtfsFile& file, const NtfsPath& path,
                                                      bool metadata_only);

NtfsResult<RecoveryCandidate> rebuild_ntfs_candidate(const NtfsUndeleteSource& source,
                                                     std::uint64_t record,
                                                     std::optional<std::string_view> stream);

// The same content encoding in a stored and a rebuilt candidate.
bool same_encoding(const RecoveryCandidate& stored, const RecoveryCandidate& rebuilt);

// The byte extents an opened stream reads from.
FsResult<std::vector<zephrin::fs::Extent>> stream_extents(const NtfsStream& stream,
                                                          std::uint32_t cluster_size);

}  // namespace zephrin::ntfs
