#include "zephrin/fs/interfaces.h"

#include <algorithm>

namespace zephrin::fs {

std::optional<ClusterSpan> touched_clusters(std::uint64_t offset, std::uint64_t length,
                                            std::uint64_t data_offset, std::uint32_t cluster_size) {
  if (length == 0) return std::nullopt;
  const std::uint64_t cs = cluster_size == 0 ? 1 : cluster_size;
  // A range whose end overflows ends at the largest u64 - 1.
  const std::uint64_t last_byte =
      length - 1 > UINT64_MAX - 1 - offset ? UINT64_MAX - 1 : offset + (length - 1);
  auto index = [&](std::uint64_t byte) {
    return byte < data_offset ? std::uint64_t{0} : (byte - data_offset) / cs;
  };
  return ClusterSpan{index(offset), index(last_byte), offset < data_offset};
}

ClusterUsage count_cluster_usage(
    std::uint64_t offset, std::uint64_t length, std::uint64_t data_offset,
    std::uint32_t cluster_size, std::optional<std::uint64_t> mapped_clusters,
    const std::function<std::uint64_t(std::uint64_t, std::uint64_t)>& allocated_in) {
  ClusterUsage usage;
  const auto span = touched_clusters(offset, length, data_offset, cluster_size);
  if (!span) return usage;
  const std::uint64_t total = span->count();
  if (span->before_data || !mapped_clusters || span->first >= *mapped_clusters) {
    usage.unmapped = total;
    return usage;
  }
  const std::uint64_t in_map = std::min(total, *mapped_clusters - span->first);
  usage.allocated = std::min(in_map, allocated_in(span->first, in_map));
  usage.free = in_map - usage.allocated;
  usage.unmapped = total - in_map;
  return usage;
}

namespace {
class ErrorIterator final : public CandidateIterator {
 public:
  explicit ErrorIterator(FsError e) : error_(std::move(e)) {}
  std::optional<FsResult<RecoveryCandidate>> next() override {
    if (!error_) return std::nullopt;
    FsResult<RecoveryCandidate> r = std::unexpected(std::move(*error_));
    error_.reset();
    return r;
  }

 private:
  std::optional<FsError> error_;
};

class VectorIterator final : public CandidateIterator {
 public:
  explicit VectorIterator(std::vector<FsResult<RecoveryCandidate>> items)
      : items_(std::move(items)) {}
  std::optional<FsResult<RecoveryCandidate>> next() override {
    if (next_ >= items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }

 private:
  std::vector<FsResult<RecoveryCandidate>> items_;
  std::size_t next_ = 0;
};
}  // namespace

BoxedCandidateIterator error_iterator(FsError error) {
  return std::make_unique<ErrorIterator>(std::move(error));
}

BoxedCandidateIterator vector_iterator(std::vector<FsResult<RecoveryCandidate>> items) {
  return std::make_unique<VectorIterator>(std::move(items));
}

FsResult<void> check_same_identity(const RecoveryCandidate& stored,
                                   const RecoveryCandidate& rebuilt) {
  if (rebuilt.filesystem_object != stored.filesystem_object ||
      rebuilt.logical_size != stored.logical_size ||
      rebuilt.original_name != stored.original_name ||
      rebuilt.original_path != stored.original_path || !rebuilt.deleted) {
    return std::unexpected(FsError::not_found("File identity changed"));
  }
  return {};
}

FsResult<VerifiedContent> CandidateSource::open_verified_layout(const RecoveryCandidate& stored,
                                                                bool want_extents) const {
  auto rebuilt = candidate(stored.filesystem_object);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (auto same = check_same_identity(stored, *rebuilt); !same) {
    return std::unexpected(same.error());
  }
  auto stream = open(*rebuilt);
  if (!stream) return std::unexpected(stream.error());
  std::vector<Extent> list;
  if (want_extents) {
    // Extents are a nicety here: without them the stream is still served.
    if (auto e = extents(*rebuilt)) list = std::move(*e);
  }
  return VerifiedContent{std::move(*rebuilt), std::move(list), std::move(*stream)};
}

FsResult<BoxedStream> CandidateSource::open_verified(const RecoveryCandidate& stored) const {
  auto content = open_verified_layout(stored, false);
  if (!content) return std::unexpected(content.error());
  return std::move(content->stream);
}

OwnerScanOutcome FileSystem::scan_record_owners_outcome(const std::vector<Extent>& query,
                                                        const FileSystemObjectId& examined,
                                                        std::uint64_t record_budget,
                                                        const StopPredicate& should_stop,
                                                        const StopPredicate& query_stop) const {
  auto answer = scan_record_owners(query, examined, record_budget, should_stop, query_stop);
  if (!answer) return {OwnerScanOutcome::Status::Unsupported, std::nullopt};
  return {OwnerScanOutcome::Status::Answered, std::move(answer)};
}

}  // namespace zephrin::fs
