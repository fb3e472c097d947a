/*
 * Helpers for scanning an NTFS volume: they order the recovery candidates of a record, load a
 * scanned base record with its attributes, turn the cluster bitmap into free byte extents, and
 * detect sparse streams. The functions share no state and can be called independently.
 */
#include "zephrin/ntfs/scan_support.h"

#include <algorithm>
#include <string_view>

#include "base/checked.h"

namespace zephrin::ntfs {

namespace {

using kld::base::saturating_mul;

// Gives nullopt both for an unnamed stream and for an object that is not NTFS. The view points
// into the candidate, so it must not outlive it or be kept while candidates move.
std::optional<std::string_view> stream_key(const zephrin::fs::RecoveryCandidate& c) {
  const auto* id = std::get_if<zephrin::fs::NtfsObject>(&c.filesystem_object);
  if (!id || !id->stream) return std::nullopt;
  return std::string_view(*id->stream);
}

}  // namespace

// Candidates without a stream name come first, the rest follow by name: "b", none, "a" becomes
// none, "a", "b". Equal keys keep their order.
void order_record_candidates(std::vector<zephrin::fs::RecoveryCandidate>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const zephrin::fs::RecoveryCandidate& a, const zephrin::fs::RecoveryCandidate& b) {
        const auto ka = stream_key(a), kb = stream_key(b);
        // Two candidates without a name must compare as equal, otherwise the sort would lack a
        // valid ordering.
        if (!ka) return kb.has_value();
        if (!kb) return false;
        // string_view compares bytes as unsigned char.
        return *ka < *kb;
      });
}

NtfsResult<NtfsFile> load_scanned_file(const NtfsVolume& volume,
                                       const NtfsResult<FileRecord>& record) {
  if (!record) return std::unexpected(record.error());
  // An extension record holds attributes on behalf of another record, so it is refused as a file
  // in its own right.
  if (!record->is_base_record())
    return std::unexpected(
        NtfsError::invalid_file_record(record->record_number, "extension record"));
  return collect_record_attributes(volume, *record, volume.cluster_size(), volume.total_clusters());
}

// Example with base 0, 4096-byte clusters, 10 clusters and bitmap bytes 0F 02: clusters 4 to 8 are
// free, giving one extent at 16384 of 20480 bytes. Without a bitmap the whole range is one free
// extent.
std::vector<zephrin::fs::Extent> free_extents_from_bitmap(std::uint64_t cluster_count,
                                                          std::uint32_t cluster_size,
                                                          std::uint64_t base,
                                                          const std::optional<NtfsBitmap>& bitmap) {
  // A zero cluster size counts as 1; otherwise each extent would have length zero and be dropped.
  const std::uint64_t cs = cluster_size == 0 ? 1 : cluster_size;
  std::vector<zephrin::fs::Extent> out;
  auto emit = [&](std::uint64_t first, std::uint64_t end) {
    const std::uint64_t start =
        kld::base::saturating_add(base, saturating_mul<std::uint64_t>(first, cs));
    const std::uint64_t len = saturating_mul<std::uint64_t>(end - first, cs);
    if (len != 0) out.push_back({start, len});
  };
  // Clusters past the bitmap's described range are free: one run to the end.
  const std::uint64_t described =
      bitmap ? std::min({cluster_count, bitmap->cluster_count,
                         saturating_mul<std::uint64_t>(bitmap->bits.size(), 8)})
             : 0;
  // The first free cluster of the run being gathered; no run when past the
  // last cluster.
  constexpr std::uint64_t NO_RUN = UINT64_MAX;
  std::uint64_t run_start = NO_RUN;
  std::uint64_t c = 0;
  while (c < described) {
    // described never exceeds 8 times the byte count and is 0 without a bitmap, so this access
    // stays in range.
    const std::uint8_t byte = bitmap->bits[c / 8];
    // Whole bytes at once where the run state does not change inside them.
    if (c % 8 == 0 && c + 8 <= described && (byte == 0x00 || byte == 0xFF)) {
      if (byte == 0x00) {
        if (run_start == NO_RUN) run_start = c;
      } else if (run_start != NO_RUN) {
        emit(run_start, c);
        run_start = NO_RUN;
      }
      c += 8;
      continue;
    }
    const bool allocated = ((byte >> (c % 8)) & 1) != 0;
    if (!allocated) {
      if (run_start == NO_RUN) run_start = c;
    } else if (run_start != NO_RUN) {
      emit(run_start, c);
      run_start = NO_RUN;
    }
    ++c;
  }
  // A run still open continues into the undescribed tail; otherwise one starts there. With 20
  // clusters and 16 described as allocated, the run is 16 to 20.
  if (described < cluster_count && run_start == NO_RUN) run_start = described;
  if (run_start != NO_RUN) emit(run_start, cluster_count);
  return out;
}

// Also false when layout_runs yields no runs.
bool has_sparse_run(const DataStream& stream) {
  const auto runs = layout_runs(stream.layout);
  return std::any_of(runs.begin(), runs.end(), [](const DataRun& r) { return r.sparse; });
}

}  // namespace zephrin::ntfs
