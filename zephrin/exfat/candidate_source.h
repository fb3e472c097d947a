// The exFAT volume as the rest of the system sees it: one immutable object
// that is both its FileSystem and its CandidateSource.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/uuid.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/exfat_error.h"
#include "zephrin/exfat/volume.h"
#include "zephrin/exfat/walk.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/health/verdict.h"

namespace zephrin::exfat {

class ExFatCandidateSource final : public zephrin::fs::FileSystem,
                                   public zephrin::fs::CandidateSource,
                                   public std::enable_shared_from_this<ExFatCandidateSource> {
  struct Key {};

 public:
  ExFatCandidateSource(Key, kld::base::Uuid source_id, SharedExFatVolume volume,
                       zephrin::health::HealthPolicy policy, zephrin::fs::StorageEvidence storage,
                       bool content_validation);

  // The only way to make one: filesystem() hands out the same object.
  static std::shared_ptr<const ExFatCandidateSource> create(kld::base::Uuid source_id,
                                                            SharedExFatVolume volume,
                                                            zephrin::health::HealthPolicy policy,
                                                            zephrin::fs::StorageEvidence storage,
                                                            bool content_validation);

  const kld::base::Uuid& source_id() const { return source_id_; }
  const SharedExFatVolume& volume() const { return volume_; }
  const zephrin::health::HealthPolicy& health_policy() const { return policy_; }
  const zephrin::fs::StorageEvidence& storage_evidence() const { return storage_; }
  bool content_validation() const { return content_validation_; }

  // The first deleted non-directory entry in walk order at that offset;
  // entries under deleted directories qualify.
  ExFatResult<ExFatWalkEntry> find_deleted_exfat_entry(std::uint64_t entry_offset) const;

  // FileSystem
  std::uint32_t cluster_size() const override;
  std::uint64_t size_bytes() const override;
  bool has_allocation_map() const override;
  std::uint64_t data_offset() const override;
  std::optional<zephrin::fs::DirectoryOwnerScan> scan_directory_owners(
      std::uint64_t position_limit, const zephrin::fs::StopPredicate& stop) const override;
  std::optional<zephrin::fs::OwnerQuery> scan_record_owners(
      const std::vector<zephrin::fs::Extent>& query,
      const zephrin::fs::FileSystemObjectId& examined, std::uint64_t record_budget,
      const zephrin::fs::StopPredicate& should_stop,
      const zephrin::fs::StopPredicate& query_stop) const override;
  zephrin::fs::FsResult<std::vector<zephrin::fs::Extent>> free_extents() const override;
  zephrin::fs::ClusterUsage cluster_usage(std::uint64_t offset,
                                          std::uint64_t length) const override;
  zephrin::fs::FsResult<std::optional<std::vector<zephrin::fs::Extent>>> slack_extents()
      const override;

  // CandidateSource
  zephrin::fs::SharedFileSystem filesystem() const override;
  zephrin::fs::FsResult<zephrin::fs::RefreshedCandidate> refresh(
      const zephrin::fs::RecoveryCandidate& candidate) const override;
  zephrin::fs::BoxedCandidateIterator candidates() const override;
  zephrin::fs::FsResult<zephrin::fs::RecoveryCandidate> candidate(
      const zephrin::fs::FileSystemObjectId& id) const override;
  zephrin::fs::FsResult<zephrin::fs::FileSystemObjectId> parse_reference(
      std::string_view text) const override;
  zephrin::fs::FsResult<std::vector<zephrin::fs::Extent>> extents(
      const zephrin::fs::RecoveryCandidate& candidate) const override;

 protected:
  zephrin::fs::FsResult<zephrin::fs::BoxedStream> open(
      const zephrin::fs::RecoveryCandidate& candidate) const override;

 private:
  zephrin::fs::FsResult<ExFatFileLayout> layout_of(
      const zephrin::fs::RecoveryCandidate& candidate) const;

  kld::base::Uuid source_id_;
  SharedExFatVolume volume_;
  zephrin::health::HealthPolicy policy_;
  zephrin::fs::StorageEvidence storage_;
  bool content_validation_;
};

// Leading and trailing Unicode white space removed, then an unsigned decimal
// offset with an optional "+".
std::optional<std::uint64_t> parse_exfat_reference(std::string_view text);

// The live-file slack (bytes past each file's end up to its last cluster's
// end), normalised.
std::vector<zephrin::fs::Extent> exfat_slack_extents(const ExFatVolume& volume);

}  // namespace zephrin::exfat
