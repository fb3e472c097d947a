// A FAT volume as the rest of the system holds it: one object that is both
// its CandidateSource (the deleted files offered for recovery) and its
// FileSystem (cluster and allocation questions).
#pragma once

#include <memory>
#include <string_view>

#include "zephrin/fat/candidates.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fs/interfaces.h"

namespace zephrin::fat {

using zephrin::fs::FsResult;

// Handed out as a shared pointer to const, with state set once in the constructor. Both interfaces
// are served by the same object, so a FileSystem obtained from it shares its ownership and
// lifetime.
class FatCandidateSource final : public zephrin::fs::CandidateSource,
                                 public zephrin::fs::FileSystem,
                                 public std::enable_shared_from_this<FatCandidateSource> {
  // make_shared needs a public constructor, but this tag type can be named only inside the class,
  // which steers construction through create().
  struct Key {};

 public:
  static std::shared_ptr<const FatCandidateSource> create(SharedFatVolume volume,
                                                          FatCandidateSettings settings);
  FatCandidateSource(Key, SharedFatVolume volume, FatCandidateSettings settings)
      : volume_(std::move(volume)), settings_(std::move(settings)) {}

  // This reference is valid only while the volume is still held; a user that may outlive the
  // source should take shared_volume() instead.
  const FatVolume& volume() const { return *volume_; }
  const SharedFatVolume& shared_volume() const { return volume_; }
  const FatCandidateSettings& settings() const { return settings_; }

  // CandidateSource
  zephrin::fs::SharedFileSystem filesystem() const override;
  FsResult<zephrin::fs::RefreshedCandidate> refresh(
      const RecoveryCandidate& candidate) const override;
  zephrin::fs::BoxedCandidateIterator candidates() const override;
  FsResult<RecoveryCandidate> candidate(const zephrin::fs::FileSystemObjectId& id) const override;
  FsResult<zephrin::fs::FileSystemObjectId> parse_reference(std::string_view text) const override;
  FsResult<std::vector<zephrin::fs::Extent>> extents(
      const RecoveryCandidate& candidate) const override;

  // FileSystem
  std::uint32_t cluster_size() const override;
  std::uint64_t size_bytes() const override;
  // The file allocation table itself records which clusters are in use, so a map is present on any
  // FAT volume.
  bool has_allocation_map() const override { return true; }
  std::uint64_t data_offset() const override;
  std::optional<zephrin::fs::DirectoryOwnerScan> scan_directory_owners(
      std::uint64_t position_limit, const zephrin::fs::StopPredicate& stop) const override;
  // Always answers nullopt and ignores its arguments; ownership on FAT is found through
  // scan_directory_owners() instead.
  std::optional<zephrin::fs::OwnerQuery> scan_record_owners(
      const std::vector<zephrin::fs::Extent>&, const zephrin::fs::FileSystemObjectId&,
      std::uint64_t, const zephrin::fs::StopPredicate&,
      const zephrin::fs::StopPredicate&) const override {
    return std::nullopt;
  }
  FsResult<std::vector<zephrin::fs::Extent>> free_extents() const override;
  zephrin::fs::ClusterUsage cluster_usage(std::uint64_t offset,
                                          std::uint64_t length) const override;
  FsResult<std::optional<std::vector<zephrin::fs::Extent>>> slack_extents() const override;

 protected:
  // Protected because it doesn't check that the entry still matches the stored candidate. Outside
  // callers go through the verified opening.
  FsResult<zephrin::fs::BoxedStream> open(const RecoveryCandidate& candidate) const override;

 private:
  // Dereferenced without a check by nearly every method, so the pointer given to create() must not
  // be null.
  SharedFatVolume volume_;
  FatCandidateSettings settings_;
};

// The unused tails of live files' last clusters, normalised.
FatResult<std::vector<zephrin::fs::Extent>> fat_slack_extents(const FatVolume& volume);

}  // namespace zephrin::fat
