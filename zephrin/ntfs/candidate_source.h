// The listing of an NTFS volume's deleted-file candidates, record by record.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "zephrin/block/cancel_hook.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/ntfs/tree.h"
#include "zephrin/ntfs/undelete.h"

namespace zephrin::ntfs {

// The base records of the MFT in record order, read in batches of 1 MiB,
// with the parent map their paths share: the record walk that the deleted-file
// listing and the metadata scan both pull from.
class MftRecordWalk {
 public:
  explicit MftRecordWalk(SharedVolume volume);

  // The next base record that loads, or the error of a record whose bytes
  // could not be read (a failing sector, or an MFT that runs past the end of
  // a cut image), so that a walk can count what it missed. Unparsable and
  // extension records are passed over. The records of an $MFT longer than
  // the source, past the ones it can hold, come last as one error when the
  // first of them cannot be read. `hook` is asked after each record read,
  // and a stop ends the walk. nullopt at the end.
  std::optional<NtfsResult<NtfsFile>> next(const zephrin::block::CancelHook* hook = nullptr);
  // The record's path through the shared parent map.
  NtfsPath path(const NtfsFile& file) { return build_ntfs_tree(tree_, file); }
  // Nothing is left.
  bool exhausted() const { return next_record_ >= end_ && tail_done_; }

 private:
  std::optional<NtfsError> unreadable_tail() const;

  SharedVolume volume_;
  MftBatchReader reader_;
  std::uint64_t next_record_ = 0;
  std::uint64_t end_ = 0;
  bool tail_done_ = false;
  NtfsTree tree_;
};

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
    if (records_.exhausted()) return pending_.size();
    return std::nullopt;
  }

 private:
  // Fills pending_ from the next records; false when none are left.
  bool fill();

  std::shared_ptr<const NtfsUndeleteSource> source_;
  MftRecordWalk records_;
  std::deque<RecoveryCandidate> pending_;
};

}  // namespace zephrin::ntfs
