// The listing of an NTFS volume's deleted-file candidates, record by record.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "zephrin/fs/interfaces.h"
#include "zephrin/ntfs/tree.h"
#include "zephrin/ntfs/undelete.h"

namespace zephrin::ntfs {

class NtfsCandidateIterator final : public zephrin::fs::CandidateIterator {
 public:
  explicit NtfsCandidateIterator(std::shared_ptr<const NtfsUndeleteSource> source);

  std::optional<FsResult<RecoveryCandidate>> next() override;
  // Drops the next n items exactly as n calls of next() would; returns how
  // many could not be skipped because the records ran out.
  std::uint64_t skip(std::uint64_t n);
  // Candidates already built and waiting; no upper bound while records remain.
  std::uint64_t lower_bound() const { return pending_.size(); }
  std::optional<std::uint64_t> upper_bound() const {
    if (next_record_ >= end_) return pending_.size();
    return std::nullopt;
  }

 private:
  // Fills pending_ from the next records; false when none are left.
  bool fill();

  std::shared_ptr<const NtfsUndeleteSource> source_;
  MftBatchReader reader_;
  std::uint64_t next_record_ = 0;
  std::uint64_t end_ = 0;
  NtfsTree tree_;
  std::deque<RecoveryCandidate> pending_;
};

}  // namespace zephrin::ntfs
