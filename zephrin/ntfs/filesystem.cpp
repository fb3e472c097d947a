// NtfsUndeleteSource as the volume's FileSystem: geometry, allocation from
// the $Bitmap copy, slack of live files and the resumable record owner scan.
#include <algorithm>

#include "base/checked.h"
#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/undelete.h"

namespace zephrin::ntfs {

using zephrin::fs::ClusterUsage;
using zephrin::fs::Extent;
using zephrin::fs::OwnerEntry;

namespace {

using kld::base::saturating_mul;

// Records below this number are the volume's own metadata files.
constexpr std::uint64_t FIRST_USER_RECORD = 24;
// Ceilings for one scan call. The byte limit divided by the record size also bounds the records: 8
// MiB gives 8192 records of 1024 bytes, but only 2048 of 4096 bytes. The entry limit also ends the
// whole scan once the index holds that many owners.
constexpr std::uint64_t OWNER_SCAN_MAX_RECORDS = 8192;
constexpr std::uint64_t OWNER_SCAN_MAX_BYTES = 8 * 1024 * 1024;
constexpr std::uint64_t OWNER_SCAN_MAX_EXTENTS = 32768;
constexpr std::uint64_t OWNER_SCAN_MAX_ENTRIES = 4096;

// Both tests are needed: the attribute flags describe the stream as a whole, while a runlist can
// hold a sparse run without the sparse flag being set. Only a plain stream maps its bytes one to
// one onto clusters.
bool plain_stream(const DataStream& s) {
  return (s.attribute_flags &
          (ATTR_FLAG_COMPRESSION_MASK | ATTR_FLAG_ENCRYPTED | ATTR_FLAG_SPARSE)) == 0 &&
         !has_sparse_run(s);
}

// A record whose attributes the owner scan can trust on their own: the walk
// ends cleanly and meets no attribute list and no reparse point.
bool self_contained(const FileRecord& rec) {
  AttributeIter it(rec.record_number, rec.bytes, rec.first_attribute_offset,
                   std::uint64_t{rec.used_size} + 4);
  while (auto a = it.next_attribute()) {
    if (!*a) return false;
    // An attribute list can place parts of the file in other records, and a reparse point can
    // change what the data means, so neither record can be judged from its own attributes.
    if ((*a)->type_code == ATTR_ATTRIBUTE_LIST || (*a)->type_code == ATTR_REPARSE_POINT)
      return false;
  }
  return true;
}

// The stream's extents when it can own volume bytes; nullopt counts a skip.
std::optional<std::vector<Extent>> owner_extents(const DataStream& s, std::uint64_t cs,
                                                 std::uint64_t total_clusters,
                                                 std::uint64_t run_room) {
  const auto* nr = std::get_if<NonResidentLayout>(&s.layout);
  if (!plain_stream(s) || !nr || !nr->runlist_complete || nr->data_size > nr->allocated_size)
    return std::nullopt;
  // The room left is checked before anything is allocated, so a huge runlist costs no memory.
  if (nr->runs.empty() || nr->runs.size() > run_room) return std::nullopt;
  std::vector<Extent> out;
  out.reserve(nr->runs.size());
  std::uint64_t vcn = 0, clusters = 0;
  for (const DataRun& r : nr->runs) {
    // Runs must follow each other without a hole: after a run at VCN 0 of length 4, the next has
    // to start at VCN 4. One bad run rejects the whole stream, as a partial owner would be
    // misleading.
    if (r.sparse || r.vcn != vcn || r.length == 0) return std::nullopt;
    auto end = kld::base::checked_add(r.lcn, r.length);
    if (!end || *end > total_clusters) return std::nullopt;
    auto off = kld::base::checked_mul(r.lcn, cs);
    auto len = kld::base::checked_mul(r.length, cs);
    if (!off || !len) return std::nullopt;
    out.push_back({*off, *len});
    vcn += r.length;
    clusters += r.length;
  }
  auto total = kld::base::checked_mul(clusters, cs);
  // The runs must add up to the allocated size exactly. With 4096-byte clusters, runs of 3 and 2
  // clusters need an allocated size of 20480.
  if (!total || *total != nr->allocated_size) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const Extent& a, const Extent& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  // After sorting by offset, comparing neighbours is enough to find any overlap. Extents that
  // merely touch are fine, but an overlap would let one stream claim the same bytes twice.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].offset < out[i - 1].end_saturating()) return std::nullopt;
  return out;
}

}  // namespace

// Zero is turned into 1 so that code dividing by the cluster size has a usable divisor.
std::uint32_t NtfsUndeleteSource::cluster_size() const {
  return volume_->cluster_size() == 0 ? 1 : volume_->cluster_size();
}

std::uint64_t NtfsUndeleteSource::size_bytes() const {
  return saturating_mul<std::uint64_t>(volume_->total_clusters(), cluster_size());
}

FsResult<std::vector<Extent>> NtfsUndeleteSource::free_extents() const {
  return free_extents_from_bitmap(volume_->total_clusters(), cluster_size(), 0, bitmap_);
}

// The map reaches only as far as the smallest of the volume, the bitmap's cluster count and the
// bits really read; 256 bytes, for instance, cover 2048 clusters at most. Without a bitmap, mapped
// stays empty, and the counting callback must then not be called, since it dereferences bitmap_.
ClusterUsage NtfsUndeleteSource::cluster_usage(std::uint64_t offset, std::uint64_t length) const {
  std::optional<std::uint64_t> mapped;
  if (bitmap_)
    mapped = std::min({volume_->total_clusters(), bitmap_->cluster_count,
                       saturating_mul<std::uint64_t>(bitmap_->bits.size(), 8)});
  return zephrin::fs::count_cluster_usage(offset, length, 0, cluster_size(), mapped,
                                          [&](std::uint64_t first, std::uint64_t count) {
                                            std::uint64_t set = 0;
                                            for (std::uint64_t c = first; c < first + count; ++c)
                                              set += bitmap_->allocated(c).value_or(false) ? 1 : 0;
                                            return set;
                                          });
}

// Slack is the allocated space behind the end of the data in live user files. Metadata files,
// directories, deleted files and extension records are left out, as are streams whose allocation
// does not map plainly to clusters.
FsResult<std::optional<std::vector<Extent>>> NtfsUndeleteSource::slack_extents() const {
  const std::uint64_t cs = cluster_size();
  const std::uint64_t total_clusters = volume_->total_clusters();
  MftBatchReader reader(volume_->mft_reader);
  std::vector<Extent> all;
  for (std::uint64_t n = 0; n < reader.record_count(); ++n) {
    auto file = load_scanned_file(*volume_, reader.read_batched_record(n));
    if (!file || file->record_number < FIRST_USER_RECORD || !file->in_use || file->is_directory ||
        !file->is_base_record)
      continue;
    for (const DataStream& s : file->streams) {
      const auto* nr = std::get_if<NonResidentLayout>(&s.layout);
      if (!plain_stream(s) || !nr || !nr->runlist_complete || nr->data_size >= nr->allocated_size)
        continue;
      std::vector<Extent> pieces;
      bool dropped = false;
      for (const DataRun& r : nr->runs) {
        // A run past the end of the volume discredits the whole runlist, so pieces already
        // gathered from this stream are thrown away as well.
        if (kld::base::saturating_add(r.lcn, r.length) > total_clusters) {
          dropped = true;
          break;
        }
        const std::uint64_t logical = saturating_mul<std::uint64_t>(r.vcn, cs);
        const std::uint64_t physical = saturating_mul<std::uint64_t>(r.lcn, cs);
        const std::uint64_t len = saturating_mul<std::uint64_t>(r.length, cs);
        if (len == 0 || kld::base::saturating_add(logical, len) <= nr->data_size) continue;
        // Only the run holding the end of the data needs a skip. With 4096-byte clusters, 10000
        // data bytes and a run of 4 clusters at LCN 100, the piece starts at 409600 + 10000 =
        // 419600 and is 16384 - 10000 = 6384 bytes long. Later runs are taken whole. The test
        // above keeps len - skip from going below zero.
        const std::uint64_t skip = nr->data_size > logical ? nr->data_size - logical : 0;
        const Extent piece{kld::base::saturating_add(physical, skip), len - skip};
        // Runs that are neighbours both in the file and on disk become one piece.
        if (!pieces.empty() && pieces.back().end_saturating() == piece.offset)
          pieces.back().length += piece.length;
        else
          pieces.push_back(piece);
      }
      if (!dropped) all.insert(all.end(), pieces.begin(), pieces.end());
    }
  }
  return std::optional<std::vector<Extent>>(zephrin::fs::normalize_extents(std::move(all)));
}

// Resumes at the index cursor and handles one bounded batch. Results gather in local variables and
// reach the index in a single step at the end, so the cursor and the entries move together.
void NtfsUndeleteSource::advance_owner_scan(std::uint64_t record_budget,
                                            const zephrin::fs::StopPredicate& should_stop) const {
  const std::uint64_t record_count = volume_->record_count();
  const std::uint64_t limit = std::min(record_count, zephrin::fs::OWNER_INDEX_MAX_RECORDS);
  const std::uint64_t next = owner_index_.cursor();
  if (next >= limit || owner_index_.owner_count() >= OWNER_SCAN_MAX_ENTRIES) return;
  const std::uint64_t rs = std::max<std::uint64_t>(1, volume_->record_size());
  const std::uint64_t batch =
      std::min({record_budget, OWNER_SCAN_MAX_BYTES / rs, OWNER_SCAN_MAX_RECORDS});
  const std::uint64_t end = std::min(kld::base::saturating_add(next, batch), limit);
  const std::uint64_t cs = cluster_size();
  const std::uint64_t total_clusters = volume_->total_clusters();
  auto stop = [&] { return should_stop && should_stop(); };

  MftBatchReader reader(volume_->mft_reader);
  std::vector<OwnerEntry> entries;
  std::uint64_t extents = 0, skipped = 0, n = next;
  for (; n < end; ++n) {
    if (stop()) break;
    auto rec = reader.read_batched_record(n);
    // A readable record that is not in use owns nothing and is passed without a count. An
    // unreadable one counts as skipped, because it might have been an owner.
    if (rec && !rec->in_use()) continue;
    // A non-zero base reference marks an extension record, whose attributes belong to another
    // file.
    if (!rec || n < FIRST_USER_RECORD || rec->base_reference.record != 0 || rec->is_directory() ||
        rec->base_reference.sequence != 0 || rec->sequence == 0 || !self_contained(*rec)) {
      ++skipped;
      continue;
    }
    const NtfsFile file =
        collect_record_attributes(*volume_, *rec, volume_->cluster_size(), total_clusters);
    std::vector<OwnerEntry> mine;
    std::uint64_t my_extents = 0, my_skipped = 0;
    bool stopped = false;
    for (const DataStream& s : file.streams) {
      if (stop()) {
        stopped = true;
        break;
      }
      // Resident data lives inside the MFT record and owns no clusters, so it is not counted as
      // skipped.
      if (std::holds_alternative<ResidentLayout>(s.layout)) continue;
      // These caps keep a single record within the batch limits, with surplus streams counted as
      // skipped. A record that opens a batch therefore fits unless a stop is requested, and the
      // scan cannot stick on one large record.
      auto list = mine.size() < OWNER_SCAN_MAX_ENTRIES
                      ? owner_extents(s, cs, total_clusters, OWNER_SCAN_MAX_EXTENTS - my_extents)
                      : std::nullopt;
      if (!list) {
        ++my_skipped;
        continue;
      }
      my_extents += list->size();
      std::optional<std::string> stream_name;
      if (s.name && !s.name->empty()) stream_name = *s.name;
      mine.push_back(OwnerEntry{
          std::move(*list), preferred_file_name(file),
          zephrin::fs::NtfsObject{file.record_number, file.sequence, std::move(stream_name)}});
    }
    // A record is taken whole or left for the next call.
    if (stopped || extents + my_extents > OWNER_SCAN_MAX_EXTENTS ||
        entries.size() + mine.size() > OWNER_SCAN_MAX_ENTRIES)
      break;
    extents += my_extents;
    skipped += my_skipped;
    for (auto& e : mine) entries.push_back(std::move(e));
  }
  // The range is half open: n is the first record not taken and becomes the place to resume. If
  // the first record was interrupted, n equals next and the index is left alone.
  if (n > next) owner_index_.add_batch(next, n, record_count, skipped, std::move(entries));
}

// Each call first advances the scan and then answers from what the index holds so far, both under
// the lock. A second caller gets Busy at once and does not wait for a long batch. Once the broken
// flag is set, later calls are refused before they touch the index.
OwnerScanOutcome NtfsUndeleteSource::scan_record_owners_outcome(
    const std::vector<Extent>& query, const zephrin::fs::FileSystemObjectId& examined,
    std::uint64_t record_budget, const zephrin::fs::StopPredicate& should_stop,
    const zephrin::fs::StopPredicate& query_stop) const {
  std::unique_lock lock(owner_scan_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {OwnerScanOutcome::Status::Busy, std::nullopt};
  if (owner_scan_broken_) return {OwnerScanOutcome::Status::Unavailable, std::nullopt};
  try {
    advance_owner_scan(record_budget, should_stop);
    return {OwnerScanOutcome::Status::Answered,
            owner_index_.query(volume_->record_count(), query, examined, query_stop)};
  } catch (...) {
    // An allocation failure mid-batch: the index can no longer be trusted.
    owner_scan_broken_ = true;
    return {OwnerScanOutcome::Status::Unavailable, std::nullopt};
  }
}

// Busy and Unavailable both come back as nullopt here; a caller that must tell them apart uses the
// outcome form.
std::optional<zephrin::fs::OwnerQuery> NtfsUndeleteSource::scan_record_owners(
    const std::vector<Extent>& query, const zephrin::fs::FileSystemObjectId& examined,
    std::uint64_t record_budget, const zephrin::fs::StopPredicate& should_stop,
    const zephrin::fs::StopPredicate& query_stop) const {
  return scan_record_owners_outcome(query, examined, record_budget, should_stop, query_stop).query;
}

}  // namespace zephrin::ntfs
