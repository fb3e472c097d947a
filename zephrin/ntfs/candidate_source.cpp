/*
 * Lists deleted files found in the MFT and reopens them later from a stored candidate. The listing
 * pulls records through a batched reader, keeps the deleted ones and queues the candidates each
 * yields. The reopening side treats a stored candidate as a claim to be tested: it loads the
 * record again, rebuilds the candidate and compares the two before handing out content, though the
 * plain open and extents calls do this only for compressed streams. Volume-level errors become
 * filesystem errors on the way out.
 */
#include "zephrin/ntfs/candidate_source.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/decimal.h"
#include "zephrin/fs/display_text.h"

namespace zephrin::ntfs {

using zephrin::fs::Extent;
using zephrin::fs::FileSystemObjectId;
using zephrin::fs::FsError;
using zephrin::fs::NtfsObject;

namespace {

template <typename T>
FsResult<T> mapped(NtfsResult<T> r) {
  if (!r) return std::unexpected(ntfs_error_to_fs_error(r.error()));
  return std::move(*r);
}

// The view points into id.stream, so id must outlive the result. nullopt, meaning no name was
// given, stays distinct from an empty name.
std::optional<std::string_view> stream_name_of(const NtfsObject& id) {
  if (!id.stream) return std::nullopt;
  return std::string_view(*id.stream);
}

FsError not_ntfs_object(const FileSystemObjectId& id) {
  return FsError::not_found(fmt::format("{} is not an NTFS object", zephrin::fs::to_string(id)));
}

// The comparisons every identity check makes of a stored and a rebuilt
// candidate.
bool same_identity(const RecoveryCandidate& stored, const RecoveryCandidate& rebuilt) {
  return stored.filesystem_object == rebuilt.filesystem_object &&
         stored.original_name == rebuilt.original_name &&
         stored.original_path == rebuilt.original_path &&
         stored.logical_size == rebuilt.logical_size && same_encoding(stored, rebuilt);
}

// Falls back to 1 so that a zero size never reaches the extent arithmetic.
std::uint32_t effective_cluster_size(const NtfsVolume& v) {
  return v.cluster_size() == 0 ? 1 : v.cluster_size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Batched record reads

MftBatchReader::MftBatchReader(const MftReader& mft)
    : mft_(&mft), record_count_(mft.record_count), record_size_(mft.record_size) {
  const std::uint64_t size = record_size_ == 0 ? 1 : record_size_;
  // With 1024-byte records a window holds 1024 of them; the floor of 1 keeps a window from being
  // empty when a record exceeds 1 MiB.
  window_records_ = std::max<std::uint64_t>(1, (1u << 20) / size);
}

NtfsResult<FileRecord> MftBatchReader::read_batched_record(std::uint64_t n) {
  // Windows move forward only and start at the requested record, which suits a walk in record
  // order. A request before the current window does not reload it and takes the single-record path
  // below.
  if (n >= window_end_) {
    window_start_ = n;
    window_end_ = std::min(kld::base::saturating_add(n, window_records_), record_count_);
    window_ok_ = false;
    if (window_end_ > n) {
      const std::uint64_t len = (window_end_ - n) * record_size_;  // <= 1 MiB + one record
      buffer_.assign(len, 0);
      if (auto pos = kld::base::checked_mul(n, std::uint64_t{record_size_})) {
        auto got = ntfs_stream_read_at(mft_->data_stream, *pos, buffer_);
        // A failed or short read rejects the whole window. Its records are then read one by one,
        // so a bad sector costs only the records it touches and not their neighbours.
        window_ok_ = got && *got == len;
      }
    }
  }
  if (!window_ok_ || n < window_start_ || n >= window_end_) return read_mft_record(*mft_, n);
  const auto first =
      buffer_.begin() + static_cast<std::ptrdiff_t>((n - window_start_) * record_size_);
  // The record gets its own copy of the bytes, because buffer_ is overwritten by the next window.
  return parse_file_record(n, std::vector<std::uint8_t>(first, first + record_size_),
                           mft_->bytes_per_sector);
}

// ---------------------------------------------------------------------------
// Encoding and extents

bool same_encoding(const RecoveryCandidate& stored, const RecoveryCandidate& rebuilt) {
  const auto& s = stored.evidence.extents;
  const auto& r = rebuilt.evidence.extents;
  // The encrypted and unsupported flags are tested on the rebuilt side only: whatever was stored,
  // content that is now in such a form does not match.
  if (r.encrypted || r.unsupported_encoding || s.compressed != r.compressed) return false;
  if (s.lznt1_layout) {
    // A stored LZNT1 layout must be present again and equal. If the stored candidate was also
    // marked compressed, the rebuilt extents must be complete as well.
    if (!r.lznt1_layout || *r.lznt1_layout != *s.lznt1_layout) return false;
    return s.compressed ? r.complete : true;
  }
  // Compressed content stored without a layout has nothing to compare, so it never matches.
  if (s.compressed) return false;
  return !r.lznt1_layout.has_value();
}

// Maps a stream's runs to byte ranges in volume order of the run list, leaving out sparse runs
// because they have no clusters. A stream that is neither non-resident nor LZNT1 gives an empty
// list.
FsResult<std::vector<Extent>> stream_extents(const NtfsStream& stream, std::uint32_t cluster_size) {
  const std::uint64_t cs = cluster_size == 0 ? 1 : cluster_size;
  std::vector<Extent> out;
  if (const auto* nr = stream.nonresident()) {
    std::uint64_t remaining = stream.length();
    for (const DataRun& r : *nr->runs) {
      if (remaining == 0) break;
      auto bytes = kld::base::checked_mul(r.length, cs);
      // The last extent is cut to the stream length: 10000 bytes over two 2-cluster runs of
      // 4096-byte clusters give 8192 and then 1808. A run whose size overflows counts as covering
      // all that remains.
      const std::uint64_t covered = bytes ? std::min(remaining, *bytes) : remaining;
      if (!r.sparse) {
        out.push_back({kld::base::saturating_mul(r.lcn, cs), covered});
      }
      // Sparse runs use up length too; otherwise the extents after a hole would be too long.
      remaining -= covered;
    }
  } else if (const auto* lz = stream.lznt1()) {
    for (const DataRun& r : *lz->runs) {
      // Compressed runs are reported whole, since their size on disk does not follow the logical
      // length. Here an overflow is an error, not a clamp.
      if (r.sparse) continue;
      auto start = kld::base::checked_mul(r.lcn, cs);
      auto len = kld::base::checked_mul(r.length, cs);
      if (!start || !len) return std::unexpected(FsError::integer_overflow());
      out.push_back({*start, *len});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The listing

MftRecordWalk::MftRecordWalk(SharedVolume volume)
    : volume_(std::move(volume)),
      reader_(volume_->mft_reader),
      end_(volume_->record_count()),
      tree_(new_ntfs_tree(volume_)) {}

std::optional<NtfsResult<NtfsFile>> MftRecordWalk::next(const zephrin::block::CancelHook* hook) {
  while (next_record_ < end_) {
    // Advanced before the read, so a record that fails is not tried again by the next call.
    const std::uint64_t n = next_record_++;
    auto file = load_scanned_file(*volume_, reader_.read_batched_record(n));
    // Asked after the read, so a stop discards the record just loaded. Moving next_record_ to the
    // end and setting tail_done_ makes later calls return nullopt and exhausted() true.
    if (zephrin::block::cancel_requested(hook)) {
      next_record_ = end_;
      tail_done_ = true;
      return std::nullopt;
    }
    // Block errors are handed to the caller; other failures just move the walk on to the next
    // record.
    if (file || file.error().kind() == NtfsError::Kind::Block) return file;
  }
  if (!tail_done_) {
    // Set before the probe, so the tail is reported at most once, even when a stop discards its
    // result.
    tail_done_ = true;
    auto tail = unreadable_tail();
    if (zephrin::block::cancel_requested(hook)) return std::nullopt;
    if (tail) return std::unexpected(std::move(*tail));
  }
  return std::nullopt;
}

// The record count stops at what the source can hold, since a damaged data
// size could promise billions of records; an $MFT that really runs on past
// the end of a cut image is one unreadable item, not a shorter table.
std::optional<NtfsError> MftRecordWalk::unreadable_tail() const {
  const MftReader& mft = volume_->mft_reader;
  // Whole records are compared: if the stream length covers 10 records and end_ is 8, there is a
  // tail to probe; a trailing partial record alone is not one.
  if (mft.record_size == 0 || mft.data_stream.length() / mft.record_size <= end_)
    return std::nullopt;
  const auto at = kld::base::checked_mul(end_, std::uint64_t{mft.record_size});
  if (!at) return std::nullopt;
  std::vector<std::uint8_t> record(mft.record_size);
  // Reads only record end_, the first one past the walk. A successful read or an error of another
  // kind reports nothing.
  auto got = ntfs_stream_read_at(mft.data_stream, *at, record);
  if (got || got.error().kind() != NtfsError::Kind::Block) return std::nullopt;
  return std::move(got.error());
}

// records_ is built from source_, which works because source_ is declared first in the class.
NtfsCandidateIterator::NtfsCandidateIterator(std::shared_ptr<const NtfsUndeleteSource> source)
    : source_(std::move(source)), records_(source_->volume()) {}

bool NtfsCandidateIterator::fill() {
  // Loops because a record may yield no candidates, while one with several streams may yield more
  // than one. Stops as soon as something is queued.
  while (pending_.empty()) {
    auto file = records_.next();
    if (!file) break;
    // The listing offers candidates only; an unreadable record has none.
    if (!*file || !is_deleted_file(**file)) continue;
    // Built only for deleted files and shared by all candidates of the record.
    const NtfsPath path = records_.path(**file);
    for (auto& c : ntfs_record_candidates(*source_, **file, path, false))
      pending_.push_back(std::move(c));
  }
  return !pending_.empty();
}

std::optional<FsResult<RecoveryCandidate>> NtfsCandidateIterator::next() {
  if (!fill()) return std::nullopt;
  RecoveryCandidate c = std::move(pending_.front());
  pending_.pop_front();
  return c;
}

// Works through the queue in blocks: skipping 5 with 3 waiting drops those 3, refills, then drops
// 2 more. Candidates are still built for skipped items, so this saves no record reads.
std::uint64_t NtfsCandidateIterator::skip(std::uint64_t n) {
  while (n > 0) {
    if (!fill()) return n;
    const std::uint64_t take = std::min<std::uint64_t>(n, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    n -= take;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// CandidateSource

zephrin::fs::SharedFileSystem NtfsUndeleteSource::filesystem() const { return shared_from_this(); }

// The iterator shares ownership of the source, so it may outlive the caller's own pointer. The
// source must itself be held by a shared_ptr.
zephrin::fs::BoxedCandidateIterator NtfsUndeleteSource::candidates() const {
  return std::make_unique<NtfsCandidateIterator>(shared_from_this());
}

// Reloads the record named by the stored candidate, requires it to be still deleted, rebuilds the
// candidate and compares the two. The loaded file is returned too, so that callers classify the
// stream of the very record that was checked and not of a second read. changed_text is the message
// used when the comparison fails.
FsResult<std::pair<RecoveryCandidate, NtfsFile>> NtfsUndeleteSource::verify_identity(
    const RecoveryCandidate& stored, bool full, const char* changed_text) const {
  const auto* id = std::get_if<NtfsObject>(&stored.filesystem_object);
  if (!id) return std::unexpected(FsError::not_found("Not an NTFS object"));
  auto file = mapped(load_mft_file(*volume_, id->record));
  if (!file) return std::unexpected(file.error());
  if (!is_deleted_file(*file))
    return std::unexpected(FsError::not_found("Record no longer deleted"));
  NtfsTree tree = new_ntfs_tree(volume_);
  const NtfsPath path = build_ntfs_tree(tree, *file);
  const DataStream* stream = find_stream(*file, stream_name_of(*id));
  if (!stream) return std::unexpected(FsError::not_found("Stream missing"));
  RecoveryCandidate rebuilt = ntfs_deleted_candidate(*this, *file, path, stream, !full);
  if (!same_identity(stored, rebuilt)) return std::unexpected(FsError::not_found(changed_text));
  // stream points into *file, so the file is moved out only after the rebuild has finished with
  // it.
  return std::pair{std::move(rebuilt), std::move(*file)};
}

FsResult<zephrin::fs::RefreshedCandidate> NtfsUndeleteSource::refresh(
    const RecoveryCandidate& stored) const {
  auto checked = verify_identity(stored, false, "File identity or encoding layout changed");
  if (!checked) return std::unexpected(checked.error());
  // std::get cannot throw here, because verify_identity has already refused other kinds of object.
  const auto& id = std::get<NtfsObject>(stored.filesystem_object);
  auto stream = mapped(classify_stream_encoding(*volume_, checked->second, stream_name_of(id)));
  if (!stream) return std::unexpected(stream.error());
  auto list = stream_extents(*stream, effective_cluster_size(*volume_));
  if (!list) return std::unexpected(list.error());
  return zephrin::fs::RefreshedCandidate{std::move(checked->first), std::move(*list)};
}

FsResult<RecoveryCandidate> NtfsUndeleteSource::candidate(const FileSystemObjectId& id) const {
  const auto* ntfs = std::get_if<NtfsObject>(&id);
  if (!ntfs) return std::unexpected(not_ntfs_object(id));
  return mapped(rebuild_ntfs_candidate(*this, ntfs->record, stream_name_of(*ntfs)));
}

// Splits at the first colon only: "42:a:b" is record 42 with stream "a:b". "42" has no stream,
// while "42:" has an empty stream name. Text before the colon that is not a decimal number is
// refused.
FsResult<FileSystemObjectId> NtfsUndeleteSource::parse_reference(std::string_view text) const {
  const auto colon = text.find(':');
  const std::string_view record_text = text.substr(0, colon);
  std::optional<std::string> stream;
  if (colon != std::string_view::npos) stream = std::string(text.substr(colon + 1));
  if (auto record = kld::base::parse_u64_decimal(record_text))
    return NtfsObject{*record, 0, std::move(stream)};
  return std::unexpected(FsError::not_found(
      fmt::format("invalid NTFS candidate reference {}; expected an MFT record number",
                  zephrin::fs::quoted_text(text))));
}

namespace {

// Opens the record's stream as it stands now; compressed content must still
// be the stored candidate's.
FsResult<NtfsStream> open_current(const NtfsUndeleteSource& source,
                                  const RecoveryCandidate& stored) {
  const auto* id = std::get_if<NtfsObject>(&stored.filesystem_object);
  if (!id) return std::unexpected(not_ntfs_object(stored.filesystem_object));
  const NtfsVolume& volume = *source.volume();
  auto file = mapped(load_mft_file(volume, id->record));
  if (!file) return std::unexpected(file.error());
  const DataStream* found = find_stream(*file, stream_name_of(*id));
  // Either side being compressed triggers the check, so a stream that became compressed since the
  // listing is caught as well. For other streams neither deletion nor identity is compared here.
  if (stored.evidence.extents.compressed ||
      (found && std::holds_alternative<Lznt1StreamLayout>(found->layout))) {
    constexpr const char* changed = "File identity or encoding layout changed";
    NtfsTree tree = new_ntfs_tree(source.volume());
    const NtfsPath path = build_ntfs_tree(tree, *file);
    // Null is possible here only if the stored candidate was compressed; a missing plain stream is
    // left to classify_stream_encoding.
    if (!found) return std::unexpected(FsError::not_found("Stream missing"));
    RecoveryCandidate rebuilt = ntfs_deleted_candidate(source, *file, path, found, true);
    if (!is_deleted_file(*file) || !same_identity(stored, rebuilt))
      return std::unexpected(FsError::not_found(changed));
  }
  return mapped(classify_stream_encoding(volume, *file, stream_name_of(*id)));
}

}  // namespace

FsResult<zephrin::fs::BoxedStream> NtfsUndeleteSource::open(const RecoveryCandidate& stored) const {
  auto stream = open_current(*this, stored);
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<NtfsStream>(std::move(*stream));
}

FsResult<std::vector<Extent>> NtfsUndeleteSource::extents(const RecoveryCandidate& stored) const {
  auto stream = open_current(*this, stored);
  if (!stream) return std::unexpected(stream.error());
  return stream_extents(*stream, effective_cluster_size(*volume_));
}

// Unlike open, this checks deletion and identity for every stream, compressed or not.
FsResult<zephrin::fs::BoxedStream> NtfsUndeleteSource::open_verified(
    const RecoveryCandidate& stored) const {
  auto checked = verify_identity(stored, false, "File identity changed");
  if (!checked) return std::unexpected(checked.error());
  const auto& id = std::get<NtfsObject>(stored.filesystem_object);
  auto stream = mapped(classify_stream_encoding(*volume_, checked->second, stream_name_of(id)));
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<NtfsStream>(std::move(*stream));
}

// Verifies with full set, then gives the rebuilt candidate, its extents and the open stream from a
// single load of the record, so the three describe the same state. The list stays empty unless
// want_extents is set.
FsResult<zephrin::fs::VerifiedContent> NtfsUndeleteSource::open_verified_layout(
    const RecoveryCandidate& stored, bool want_extents) const {
  auto checked = verify_identity(stored, true, "File identity changed");
  if (!checked) return std::unexpected(checked.error());
  const auto& id = std::get<NtfsObject>(stored.filesystem_object);
  auto stream = mapped(classify_stream_encoding(*volume_, checked->second, stream_name_of(id)));
  if (!stream) return std::unexpected(stream.error());
  std::vector<Extent> list;
  if (want_extents) {
    // Must run before the return below, which moves the stream away.
    auto e = stream_extents(*stream, effective_cluster_size(*volume_));
    if (!e) return std::unexpected(e.error());
    list = std::move(*e);
  }
  return zephrin::fs::VerifiedContent{std::move(checked->first), std::move(list),
                                      std::make_unique<NtfsStream>(std::move(*stream))};
}

}  // namespace zephrin::ntfs
